// DecodeAsciiFrame on arbitrary text, with the count the receive path would
// pass (the text's length less 3): a result from its list, nothing written
// past the record, and a good frame that fits an outgoing payload encodes and
// decodes to the same bytes.
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzCheck.h"
#include "protocol/FrameCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 600) return 0;  // counts of 512 and more are refused up front
  // An exact copy, so ASan sees a read past the text.
  const std::vector<uint8_t> text(data, data + size);
  auto frame = std::make_unique<LinkFrame>();
  int pairs = -1;
  const int result = DecodeAsciiFrame(text.data(), static_cast<int>(size) - 3, *frame, &pairs);
  FUZZ_CHECK(result == FRAME_OK || result == FRAME_BAD_CHECKSUM || result == FRAME_BAD_LENGTH ||
             result == FRAME_TOO_LONG);
  if (result != FRAME_OK) return 0;

  FUZZ_CHECK(pairs >= 0 && pairs < static_cast<int>(LINK_FRAME_BYTES));
  // Only a full header with no more data than an outgoing payload holds can
  // be sent again.
  if (pairs < 3 || pairs - 3 > static_cast<int>(LINK_MAX_PAYLOAD)) return 0;
  LinkFrame sent{};
  std::memcpy(&sent, frame.get(), 3);
  sent.length = static_cast<uint8_t>(pairs - 3);
  std::memcpy(sent.payload, FrameBytes(*frame) + 3, sent.length);
  char out[MAX_ASCII_FRAME];
  const size_t n = EncodeAsciiFrame(sent, out);
  auto again = std::make_unique<LinkFrame>();
  int pairsAgain = -1;
  FUZZ_CHECK(DecodeAsciiFrame(reinterpret_cast<const uint8_t*>(out), static_cast<int>(n) - 3,
                              *again, &pairsAgain) == FRAME_OK);
  FUZZ_CHECK(pairsAgain == pairs);
  FUZZ_CHECK(std::memcmp(again.get(), frame.get(), static_cast<size_t>(pairs)) == 0);
  return 0;
}
