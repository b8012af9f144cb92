// The hex-text routines shared by the HEX loader and the frame codecs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "firmware/HexText.h"

namespace {

constexpr uint32_t kUnwritten = 0xDEADBEEF;

struct NumberCase {
  const char* text;
  int16_t count;
  int8_t base;
  int rc;
  uint32_t value;  // kUnwritten: the result must be left alone
};

TEST(HexToNumber, Table) {
  const NumberCase cases[] = {
      {"1A", 2, 16, 0, 26},
      {"ff", 2, 16, 0, 255},
      {"AbC", 3, 16, 0, 0xABC},
      {"9", 1, 16, 0, 9},
      {"12345678", 8, 16, 0, 0x12345678},
      {"FFFFFFFF", 8, 16, 0, 0xFFFFFFFF},
      {"abcdef01", 8, 16, 0, 0xABCDEF01},
      // From 9 digits on the first weight, 16 to the 8th, wraps to 0 in 32 bits,
      // and every later weight is 0 as well.
      {"123456789", 9, 16, 0, 0},
      {"FFFFFFFFFF", 10, 16, 0, 0},
      {"123456789", 9, 10, 0, 123456789},
      {"12G4", 4, 16, -2, kUnwritten},
      {"1A", 2, 10, 0, 20},  // the letter counts as 10 whatever the base
      {"10", 2, 10, 0, 10},
      {"1A", 1, 16, 0, 1},  // only count digits are read
      {"", 0, 16, 0, 0},
      {"zz", -1, 16, 0, 0},
      {"0x", 2, 16, -2, kUnwritten},
      {"G1", 2, 16, -2, kUnwritten},
      {"1G", 2, 16, -2, kUnwritten},
      {"1 ", 2, 16, -2, kUnwritten},
      {"12345678901", 11, 16, -3, kUnwritten},
      {"12", 2, 1, -3, kUnwritten},
      {"12", 2, 0, -3, kUnwritten},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " count " + std::to_string(c.count) + " base " +
                 std::to_string(c.base));
    uint32_t value = kUnwritten;
    EXPECT_EQ(HexToNumber(c.text, &value, c.count, c.base), c.rc);
    EXPECT_EQ(value, c.value);
  }
}

struct ByteCase {
  const char* text;
  int8_t count;
  int rc;
  int value;  // -1: left alone
};

TEST(HexToByte, Table) {
  const ByteCase cases[] = {
      {"7f", 2, 0, 0x7F}, {"7F", 2, 0, 0x7F}, {"FF", 2, 0, 0xFF}, {"00", 2, 0, 0x00},
      {"9", 1, 0, 9},     {"a", 1, 0, 10},    {"ab", 1, 0, 10},   {"", 0, 0, 0},
      {"", -3, 0, 0},     {"G1", 2, -2, -1},  {"1G", 2, -2, -1},  {"123", 3, -3, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " count " + std::to_string(c.count));
    uint8_t value = 0xA5;
    EXPECT_EQ(HexToByte(c.text, &value, c.count), c.rc);
    EXPECT_EQ(value, c.value < 0 ? 0xA5 : c.value);
  }
}

struct PadCase {
  std::string text;
  int16_t width;
  int rc;
  std::string result;
};

TEST(ZeroPad, Table) {
  const PadCase cases[] = {
      {"5", 2, 0, "05"},
      {"", 2, 0, "00"},
      {"7F", 2, 0, "7F"},
      {"1234", 8, 0, "00001234"},
      {"5", 127, 0, std::string(126, '0') + "5"},
      {"", 0, 0, ""},
      {"ABC", 2, -3, "R"},
      {"5", 0, -3, "R"},
      {"5", -1, -3, "R"},
      {"5", 128, -3, "5"},
      {std::string(127, 'x'), 127, 0, std::string(127, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "' width " + std::to_string(c.width));
    char buffer[256];
    std::memset(buffer, '#', sizeof buffer);
    std::memcpy(buffer, c.text.c_str(), c.text.size() + 1);
    EXPECT_EQ(ZeroPad(buffer, c.width), c.rc);
    EXPECT_EQ(std::string(buffer), c.result);
  }
}

TEST(ZeroPad, RefusesTextWithoutNulInFirst128Bytes) {
  char buffer[256];
  std::memset(buffer, '7', sizeof buffer);
  buffer[128] = '\0';
  EXPECT_EQ(ZeroPad(buffer, 100), -3);
  EXPECT_EQ(std::string(buffer), std::string(128, '7'));
}

}  // namespace
