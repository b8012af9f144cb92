// The ASCII receive path fed an arbitrary byte stream.
#include "FuzzDialog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzDialog d;
  for (size_t i = 0; i < size; ++i) {
    d.dlg.OnAsciiByte(data[i]);
    d.CheckReceiveState();
  }
  return 0;
}
