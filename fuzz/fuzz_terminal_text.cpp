// TerminalText on arbitrary bytes, in both modes: no C0 control (but LF and
// TAB where lines are kept), no DEL and no C1 control ever comes out, the
// result is well-formed UTF-8, and showing it again changes nothing.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "serial/TerminalText.h"

namespace {

// An independent reading of UTF-8 (RFC 3629): the code point at text[at] and
// its length, or length 0 where the bytes are not well-formed.
uint32_t Decode(std::string_view text, size_t at, size_t& length) {
  const auto byte = [&](size_t i) -> uint32_t {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
  };
  const uint32_t lead = byte(0);
  length = lead < 0x80         ? 1
           : (lead >> 5) == 6  ? 2
           : (lead >> 4) == 14 ? 3
           : (lead >> 3) == 30 ? 4
                               : 0;
  if (length == 0) return 0;
  uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      length = 0;
      return 0;
    }
    point = (point << 6) | (byte(i) & 0x3F);
  }
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kLeast[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
    length = 0;
  return point;
}

void Check(std::string_view in, TextBreaks breaks) {
  const std::string out = TerminalText(in, breaks);
  for (size_t at = 0; at < out.size();) {
    size_t length = 0;
    const uint32_t point = Decode(out, at, length);
    FUZZ_CHECK(length != 0);
    const bool kept = breaks == TextBreaks::Keep && (point == '\n' || point == '\t');
    FUZZ_CHECK(kept || point >= 0x20);
    FUZZ_CHECK(point < 0x7F || point > 0x9F);
    at += length;
  }
  FUZZ_CHECK(TerminalText(out, breaks) == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Check(in, TextBreaks::Escape);
  Check(in, TextBreaks::Keep);
  return 0;
}
