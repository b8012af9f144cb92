// Both receive paths in turn on one receiver, as a run switches them: the
// input is a sequence of (mode, chunk) pairs; the low bit of each mode picks
// the path its chunk takes. The paths share one buffer, and the receive
// state stays within it whatever the order.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "FuzzDialog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  FrameReceiver rx;
  while (input.remaining_bytes() > 0) {
    const bool ascii = (input.ConsumeIntegral<uint8_t>() & 1) != 0;
    const std::vector<uint8_t> chunk =
        input.ConsumeBytes<uint8_t>(input.ConsumeIntegralInRange<size_t>(0, 700));
    for (uint8_t byte : chunk) {
      if (ascii)
        rx.PushAscii(byte);
      else
        rx.PushBinary(byte);
      CheckReceiveState(rx);
    }
  }
  return 0;
}
