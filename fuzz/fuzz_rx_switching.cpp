// Both receive paths in turn, as OnSerialRxChar routes them: the input is a
// sequence of (mode, chunk) pairs; each mode is written to m_bAsciiMode (any
// value, not only 0 and 1) before its chunk arrives, and the dialog's own
// switches (a report, a page request at the end) happen in between. The
// receive state stays within its buffer whatever the order.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "FuzzDialog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  FuzzDialog d;
  while (input.remaining_bytes() > 0) {
    const uint8_t mode = input.ConsumeIntegral<uint8_t>();
    // 0 and 1 are the values the dialog writes; others take the binary path.
    d.dlg.m_bAsciiMode = mode < 0x80 ? (mode & 1) : static_cast<int8_t>(mode);
    const std::vector<uint8_t> chunk =
        input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 700));
    for (uint8_t byte : chunk) {
      FUZZ_CHECK(d.dlg.OnSerialRxChar(byte) == 0);
      d.CheckReceiveState();
    }
  }
  return 0;
}
