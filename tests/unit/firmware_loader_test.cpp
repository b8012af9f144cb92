// LoadHexText on small HEX texts: results, image length and bytes placed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "firmware/Firmware.h"
#include "firmware/FirmwareSet.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string HexByte(unsigned b) {
  static const char kDigits[] = "0123456789ABCDEF";
  return {kDigits[(b >> 4) & 0xF], kDigits[b & 0xF]};
}

// One record with a correct checksum.
std::string Rec(unsigned type, unsigned address, const Bytes& data, const char* eol = "\r\n") {
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
  std::string line = ":" + HexByte(static_cast<unsigned>(data.size())) + HexByte(address >> 8) +
                     HexByte(address) + HexByte(type);
  for (uint8_t b : data) {
    line += HexByte(b);
    sum += b;
  }
  return line + HexByte(0x100 - (sum & 0xFF)) + eol;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

const std::string kEnd = ":00000001FF\r\n";
const std::string kA = Rec(0, 0x0000, {0x11, 0x22, 0x33});
// Record A with a wrong checksum (0x97 is right).
const std::string kABadSum = ":0300000011223398\r\n";
const std::string kSegment40FF = Rec(2, 0, {0x40, 0xFF});

constexpr int32_t kUntouched = -1;
constexpr int32_t kLengthBefore = 0x1234;
constexpr size_t kMarker = 0x30000;  // no case writes there

struct LoadCase {
  const char* name;
  int slot;
  std::string text;
  int result;
  int32_t length;  // kUntouched: the buffer and the length keep their values
  std::vector<std::pair<uint32_t, int>> bytes = {};  // image offset, value
};

const std::vector<LoadCase>& Cases() {
  static const std::vector<LoadCase> cases = {
      // Line ends and what stands between records.
      {"CrLf", 136, kA + kEnd, -11, 3, {{0, 0x11}, {2, 0x33}, {3, 0xFF}}},
      {"LfOnly",
       136,
       Rec(0, 0, {0x11, 0x22, 0x33}, "\n") + ":00000001FF\n",
       -11,
       3,
       {{0, 0x11}, {2, 0x33}, {3, 0xFF}}},
      {"LeadingGarbageSkipped", 136, "\xEF\xBB\xBF; build 42\r\n" + kA + kEnd, -11, 3, {{0, 0x11}}},
      {"NoColon", 136, "no records here\r\n", -8, kUntouched},
      {"EmptyText", 136, "", -8, kUntouched},
      {"SlotWithoutBuffer", 139, kA + kEnd, -8, kUntouched},
      {"EmptyLineBetweenRecords", 136, kA + "\r\n" + kEnd, -8, 3, {{0, 0x11}}},
      {"SpaceBeforeColon", 136, kA + " " + kEnd, -8, 3},
      {"TextEndsInsideEndRecord", 136, kA + ":00000001FF", -8, 3},
      {"TextEndsWithoutEndRecord", 136, kA, -8, 3},
      {"NothingReadAfterEnd", 136, kA + kEnd + Rec(0, 0, {0x99}) + ":0G", -11, 3, {{0, 0x11}}},
      // End records.
      {"EndRecordAddressOne", 136, kA + ":00000101FE\r\n", -10, 3},
      {"EndRecordCountOne", 136, kA + ":01000001FE\r\n", -10, 3},
      {"EndRecordBadChecksum", 136, kA + ":00000001FE\r\n", -9, 3},
      {"EndRecordLowerCase", 136, kA + ":00000001ff\r\n", -11, 3},
      // Record types.
      {"Type4BadChecksumAccepted", 136, ":020000040000FF\r\n" + kA + kEnd, -11, 3, {{0, 0x11}}},
      {"Type5BadChecksumAccepted", 136, ":0400000500000000FF\r\n" + kA + kEnd, -11, 3, {{0, 0x11}}},
      {"Type3Refused", 136, Rec(3, 0, {0, 0, 0, 0}) + kA + kEnd, -10, 0},
      {"Type6Refused", 136, Rec(6, 0, {}) + kEnd, -10, 0},
      {"TypeFFRefused", 136, Rec(0xFF, 0, {}) + kEnd, -10, 0},
      {"Segment1000",
       136,
       Rec(2, 0, {0x10, 0x00}) + Rec(0, 0x0010, {0xAB}) + kEnd,
       -11,
       0x10011,
       {{0x10010, 0xAB}, {0x0010, 0xFF}}},
      {"Type2BadChecksum", 136, ":020000021000ED\r\n" + kEnd, -9, 0},
      // Line length: 121 data bytes make a line of exactly 255 characters.
      {"Line255", 136, Rec(0, 0, Bytes(121, 0x42)) + kEnd, -11, 121, {{120, 0x42}}},
      {"Line256", 136, Rec(0, 0, Bytes(121, 0x42), " \r\n") + kEnd, -8, 0, {{0, 0xFF}}},
      // Word addressing: only slot 135, by a type-4 record or the second record.
      {"Type4In137NotApplied",
       137,
       Rec(4, 0, {0x08, 0x02}) + Rec(0, 0x0010, {0xAB}) + kEnd,
       -11,
       0x11,
       {{0x10, 0xAB}}},
      {"Type4In135WordAddresses",
       135,
       Rec(4, 0, {0x08, 0x02}) + Rec(0, 0x0010, {0xAB}) + kEnd,
       -11,
       0x21,
       {{0x20, 0xAB}, {0x10, 0xFF}}},
      {"SecondRecordTurnsWordsOn",
       135,
       Rec(0, 0, Bytes(32, 0x01)) + Rec(0, 0x10, {0xAB}) + kEnd,
       -11,
       0x21,
       {{0x00, 0x01}, {0x1F, 0x01}, {0x20, 0xAB}}},
      {"SecondRecordKeepsBytes",
       135,
       Rec(0, 0, Bytes(16, 0x01)) + Rec(0, 0x10, {0xAB}) + kEnd,
       -11,
       0x11,
       {{0x0F, 0x01}, {0x10, 0xAB}, {0x20, 0xFF}}},
      {"ThirdRecordDoesNotTurnWordsOn",
       135,
       Rec(0, 0, Bytes(16, 0x01)) + Rec(0, 0x10, Bytes(16, 0x02)) + Rec(0, 0x10, {0xAB}) + kEnd,
       -11,
       0x20,
       {{0x10, 0xAB}, {0x11, 0x02}, {0x20, 0xFF}}},
      {"WordsOnlyForSlot135",
       136,
       Rec(0, 0, Bytes(32, 0x01)) + Rec(0, 0x10, {0xAB}) + kEnd,
       -11,
       0x20,
       {{0x10, 0xAB}, {0x11, 0x01}}},
      // Digits, lengths, overlaps.
      {"LowerCaseDigits",
       136,
       Lower(Rec(0, 0x0ABC, {0xAB, 0xCD}) + kEnd),
       -11,
       0x0ABE,
       {{0x0ABC, 0xAB}, {0x0ABD, 0xCD}}},
      {"ZeroLengthRecordRaisesLength",
       136,
       kA + Rec(0, 0x8000, {}) + kEnd,
       -11,
       0x8000,
       {{0, 0x11}, {0x7FFF, 0xFF}}},
      {"LaterRecordWins",
       136,
       Rec(0, 0, {1, 2, 3, 4}) + Rec(0, 2, {9}) + kEnd,
       -11,
       4,
       {{1, 2}, {2, 9}, {3, 4}}},
      {"DataChecksumMismatchKeepsRecord",
       136,
       kA + Rec(0, 0x10, {0x44}) + ":01002000559A\r\n" + kEnd,
       -9,
       0x21,
       {{0x10, 0x44}, {0x20, 0x55}}},
      {"DataChecksumMismatchFirstRecord", 136, kABadSum + kEnd, -9, 3, {{0, 0x11}, {2, 0x33}}},
      // Bad characters and records that do not fit.
      {"NonHexInData", 136, ":03000000112G3397\r\n" + kEnd, -9, 0},
      {"NonHexInCount", 136, ":0G000000FF\r\n" + kEnd, -9, 0},
      {"NonHexInType2Value", 136, ":02000002X000EC\r\n" + kEnd, -9, 0},
      {"RecordEndsAt41000",
       136,
       kSegment40FF + Rec(0, 0x0000, Bytes(16, 0xAB)) + kEnd,
       -11,
       0x41000,
       {{0x40FF0, 0xAB}, {0x40FFF, 0xAB}}},
      {"RecordCrosses41000",
       136,
       kSegment40FF + Rec(0, 0x0001, Bytes(16, 0xAB)) + kEnd,
       -10,
       0,
       {{0x40FF1, 0xFF}, {0x40FFF, 0xFF}}},
      {"RecordStartsAt41000", 136, Rec(2, 0, {0x41, 0x00}) + Rec(0, 0, {0xAB}) + kEnd, -10, 0},
      {"CountPastLineEnd", 136, ":10000000AABB\r\n" + kEnd, -10, 0, {{0, 0xFF}}},
      {"ChecksumPastLineEnd", 136, ":0100000011\r\n" + kEnd, -10, 0},
      {"HeaderPastLineEnd", 136, ":0000\r\n" + kEnd, -10, 0},
      // The identity check after the end record.
      {"Identity136", 136, Rec(0, 0, Text("ATMega32  VANTO")) + kEnd, 0, 15},
      {"Identity138", 138, Rec(0, 0, Text("ATMega32 VANTO2")) + kEnd, 0, 15},
      {"Identity135", 135, Rec(0, 0, Concat(Text("DSP28     VANTO"), {2, 4, 'c', 0})) + kEnd, 0,
       19},
      {"Identity137", 137, Rec(0, 0, Concat(Text("DSP28     VANTO V2"), Bytes(25, 0))) + kEnd, 0,
       43},
      {"Identity137WindowBeforeStart", 137,
       Rec(0, 0, Concat(Text("DSP28     VANTO V2"), Bytes(24, 0))) + kEnd, -11, 42},
      {"IdentityOneByteEarly", 136, Rec(0, 0, Text("ATMega32  VANTO.")) + kEnd, -11, 16},
      {"IdentityOfOtherSlot", 136, Rec(0, 0, Text("ATMega32 VANTO2")) + kEnd, -11, 15},
      {"IdentityOtherCase", 136, Rec(0, 0, Text("ATMEGA32  VANTO")) + kEnd, -11, 15},
      {"IdentityEndsAtNul", 136, Rec(0, 0, Text(std::string("ATMega32  VANT\0", 15))) + kEnd, -11,
       15},
  };
  return cases;
}

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class LoadHexTextTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(LoadHexTextTest, ResultLengthAndBytes) {
  const LoadCase& c = GetParam();
  std::vector<uint8_t> image(FIRMWARE_IMAGE_SIZE, 0x00);
  image[kMarker] = 0x5A;  // a load must refill the whole buffer
  int32_t length = kLengthBefore;

  EXPECT_EQ(LoadHexText(c.slot, c.text, image.data(), length), c.result);

  if (c.length == kUntouched) {
    EXPECT_EQ(length, kLengthBefore);
    EXPECT_EQ(image[kMarker], 0x5A);
    EXPECT_EQ(image[0], 0x00);
    return;
  }
  EXPECT_EQ(length, c.length);
  EXPECT_EQ(image[kMarker], 0xFF);
  for (const auto& [offset, value] : c.bytes)
    EXPECT_EQ(image[offset], value) << "offset " << offset;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, LoadHexTextTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoadHexTextLines, FixtureLinesHaveTheirIntendedLengths) {
  // Guards the 255/256 fixtures: their first line is counted from ':' through LF.
  EXPECT_EQ(Rec(0, 0, Bytes(121, 0x42)).size(), 255u);
  EXPECT_EQ(Rec(0, 0, Bytes(121, 0x42), " \r\n").size(), 256u);
}

TEST(ImageCarriesIdentity, ReadsTheWindowOfTheLoadedLength) {
  std::vector<uint8_t> image(FIRMWARE_IMAGE_SIZE);
  int32_t length = 0;
  ASSERT_EQ(LoadHexText(136, Rec(0, 0x10, Text("ATMega32  VANTO")) + kEnd, image.data(), length),
            0);
  EXPECT_EQ(length, 0x1F);
  EXPECT_TRUE(ImageCarriesIdentity(136, image.data(), length));
  EXPECT_FALSE(ImageCarriesIdentity(138, image.data(), length));
  EXPECT_FALSE(ImageCarriesIdentity(135, image.data(), length));
  EXPECT_FALSE(ImageCarriesIdentity(134, image.data(), length));
  EXPECT_FALSE(ImageCarriesIdentity(136, image.data(), 0x20));  // the window follows the length
}

}  // namespace
