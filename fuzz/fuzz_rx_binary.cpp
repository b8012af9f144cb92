// The binary receive path fed an arbitrary byte stream.
#include "FuzzDialog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FeedReceivePath<&FrameReceiver::PushBinary>(data, size);
}
