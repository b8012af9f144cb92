// Text that a device, a firmware bundle or the system supplies (a device's
// identity and replies, a manifest's fields and an archive's entry names,
// USB strings from sysfs, file names) made safe to show on a terminal, in a
// window or in a log: it is shown, never obeyed. C0 controls, DEL and the C1 controls
// U+0080..U+009F become `\xNN`, so no escape sequence can move the cursor,
// retitle the window or redraw a line; bytes that are not UTF-8 become
// U+FFFD; printable UTF-8 is kept as it is.
//
// Header only, so that every layer that prints or records such text (the
// record in src/programming too) uses this one function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class TextBreaks {
  Escape,  // one line: TAB, CR and LF shown as \x09, \x0d, \x0a too
  Keep,    // the loader's own multi-line texts: LF and TAB kept, CR LF as LF
};

namespace terminal_text {

inline void AppendEscape(std::string& out, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

// The length of the well-formed UTF-8 sequence at text[at], or 0 with
// `skip` set to the length of its longest ill-formed prefix (at least 1),
// which becomes one U+FFFD.
inline size_t SequenceLength(std::string_view text, size_t at, size_t& skip, uint32_t& point) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned lead = byte(0);
  size_t length = 0;
  unsigned low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    skip = 1;
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    const unsigned next = at + i < text.size() ? byte(i) : 0;
    const bool fits = i == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
    if (!fits) {
      skip = i;
      return 0;
    }
    point = (point << 6) | (next & 0x3F);
  }
  return length;
}

}  // namespace terminal_text

inline std::string TerminalText(std::string_view text, TextBreaks breaks = TextBreaks::Escape) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      const bool keep =
          (c >= 0x20 && c != 0x7F) || (breaks == TextBreaks::Keep && (c == '\n' || c == '\t'));
      if (breaks == TextBreaks::Keep && c == '\r' && at + 1 < text.size() && text[at + 1] == '\n') {
        ++at;  // CR LF: the LF ends the line
        continue;
      }
      if (keep)
        out += static_cast<char>(c);
      else
        terminal_text::AppendEscape(out, c);
      ++at;
      continue;
    }
    size_t skip = 0;
    uint32_t point = 0;
    const size_t length = terminal_text::SequenceLength(text, at, skip, point);
    if (length == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      at += skip;
    } else if (point <= 0x9F) {
      terminal_text::AppendEscape(out, point);  // a C1 control
      at += length;
    } else {
      out.append(text.substr(at, length));
      at += length;
    }
  }
  return out;
}
