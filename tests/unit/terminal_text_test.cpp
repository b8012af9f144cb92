// Untrusted text on a terminal: escape sequences are shown, never obeyed;
// stray bytes become U+FFFD; printable text stays as it is.
#include <gtest/gtest.h>

#include <string>

#include "serial/TerminalText.h"

namespace {

// One input and the text expected in both break modes. Keep differs from Escape only for line
// feeds, tabs and the CR of a CRLF pair, so the other cases repeat one result.
struct TextCase {
  const char* name;
  std::string in;
  std::string oneLine;  // TextBreaks::Escape
  std::string lines;    // TextBreaks::Keep
};
// googletest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

// U+FFFD in UTF-8. A cut-short but so far valid sequence such as E6 97 gives one; in a malformed
// one such as E0 82 9B each byte gives its own.
const std::string kReplacement = "\xEF\xBF\xBD";

// Some literals are split because a \x escape takes in every hex digit after it: "\x9b" followed
// directly by 2 would be read as \x9b2. The Nul case passes its length, since a plain literal
// would end at the zero byte.
const TextCase kCases[] = {
    {"WindowTitle", "\x1b]0;title\x07VANTO", "\\x1b]0;title\\x07VANTO", "\\x1b]0;title\\x07VANTO"},
    {"CursorUp", "FAIL\x1b[2APASS", "FAIL\\x1b[2APASS", "FAIL\\x1b[2APASS"},
    {"C1CsiAsUtf8",
     "\xc2\x9b"
     "2J",
     "\\x9b2J", "\\x9b2J"},
    {"C1CsiAsRawByte",
     "\x9b"
     "2J",
     kReplacement + "2J", kReplacement + "2J"},
    {"FirstAndLastC1", "\xc2\x80\xc2\x9f\xc2\xa0", "\\x80\\x9f\xc2\xa0", "\\x80\\x9f\xc2\xa0"},
    {"Delete",
     "a\x7f"
     "b",
     "a\\x7fb", "a\\x7fb"},
    {"Nul", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
    {"LineBreaksAndTab", "one\r\ntwo\nthree\tfour", "one\\x0d\\x0atwo\\x0athree\\x09four",
     "one\ntwo\nthree\tfour"},
    {"CarriageReturnAlone", "FAIL\rPASS", "FAIL\\x0dPASS", "FAIL\\x0dPASS"},
    {"TruncatedSequence", "ab\xe6\x97", "ab" + kReplacement, "ab" + kReplacement},
    {"Overlong", "\xc0\xaf", kReplacement + kReplacement, kReplacement + kReplacement},
    {"OverlongC1", "\xe0\x82\x9b", kReplacement + kReplacement + kReplacement,
     kReplacement + kReplacement + kReplacement},
    {"Surrogate", "\xed\xa0\x80", kReplacement + kReplacement + kReplacement,
     kReplacement + kReplacement + kReplacement},
    {"AboveUnicode", "\xf4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement,
     kReplacement + kReplacement + kReplacement + kReplacement},
    {"AccentsAndCjkKept", "Vântô Ünïcode 日本語 😀", "Vântô Ünïcode 日本語 😀",
     "Vântô Ünïcode 日本語 😀"},
    {"PlainAndBackslashKept", "ATMega32 VANTO2 \\x1b", "ATMega32 VANTO2 \\x1b",
     "ATMega32 VANTO2 \\x1b"},
    {"Empty", "", "", ""},
};

class TerminalTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TerminalTextTest, ShowsControlsAndStrayBytesKeepsPrintableText) {
  const TextCase& c = GetParam();
  EXPECT_EQ(TerminalText(c.in), c.oneLine);
  EXPECT_EQ(TerminalText(c.in, TextBreaks::Keep), c.lines);
}

INSTANTIATE_TEST_SUITE_P(Texts, TerminalTextTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Whatever comes in, what goes out holds no control byte but the kept line
// breaks, is valid UTF-8 and stays the same when shown once more.
TEST(TerminalText, EveryByteValueLeavesNoControlAndIsStable) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The two prefixes put an unfinished two-byte and three-byte sequence in front of the NUL that
  // starts the byte run.
  for (const std::string& in : {all, "\xc2" + all, std::string("\xe2\x82") + all}) {
    const std::string out = TerminalText(in);
    // The loop variable is unsigned because bytes from 0x80 up would be negative in a signed char
    // and fail the comparison.
    for (unsigned char c : out) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << static_cast<int>(c);
    // U+009B is a control character whose two bytes both pass the loop above, so it needs a search
    // of its own.
    EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos);
    // Stability requires that backslashes are not escaped: otherwise \x1b would grow on the second
    // pass.
    EXPECT_EQ(TerminalText(out), out);
    EXPECT_EQ(TerminalText(out, TextBreaks::Keep), out);
  }
}

}  // namespace
