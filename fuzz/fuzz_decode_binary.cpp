// DecodeBinaryFrame on arbitrary bytes: a result from its list, nothing
// written past the record (the record is a heap object of its own size, so
// ASan sees any overrun), and a good frame encodes and decodes to itself.
#include <cstring>
#include <memory>

#include "FuzzCheck.h"
#include "protocol/FrameCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto frame = std::make_unique<LinkFrame>();
  const int result = DecodeBinaryFrame(data, size, *frame);
  FUZZ_CHECK(result <= FRAME_OK && result >= FRAME_START_COUNT);
  if (result != FRAME_OK) return 0;

  FUZZ_CHECK(frame->destination == HOST_ADDRESS);
  FUZZ_CHECK(frame->length <= LINK_MAX_PAYLOAD);
  FUZZ_CHECK(frame->payload[frame->length + 1] == FRAME_END);
  uint8_t wire[MAX_BINARY_FRAME];
  const size_t n = EncodeBinaryFrame(*frame, wire);
  FUZZ_CHECK(n <= MAX_BINARY_FRAME);
  // Escapes may push a re-encoding past the scan limit, as they may the input.
  if (n > BINARY_SCAN_LIMIT) return 0;
  auto again = std::make_unique<LinkFrame>();
  FUZZ_CHECK(DecodeBinaryFrame(wire, n, *again) == FRAME_OK);
  FUZZ_CHECK(std::memcmp(again.get(), frame.get(), 5u + frame->length + 2) == 0);
  return 0;
}
