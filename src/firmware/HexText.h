// Hex-text routines shared by the HEX loader and the frame codecs.
#pragma once

#include <array>
#include <cstdint>

// Value of each character as a hex digit of either case, or -1.
inline constexpr std::array<int8_t, 256> kHexDigitValues = [] {
  std::array<int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9')
      values[c] = static_cast<int8_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      values[c] = static_cast<int8_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      values[c] = static_cast<int8_t>(c - 'A' + 10);
    else
      values[c] = -1;
  }
  return values;
}();
inline int HexDigitValue(char c) { return kHexDigitValues[static_cast<uint8_t>(c)]; }

// Reads count digits (either case) in the given base; 0, -2 (not a digit) or
// -3 (count above 10). The result is written only on success.
int HexToNumber(const char* text, uint32_t* result, int16_t count, int8_t base);

// Reads one or two hex digits into a byte; 0, -2 or -3 (count above 2).
int HexToByte(const char* text, uint8_t* result, int8_t count);

// Right-justifies a NUL-terminated text in a field of width characters,
// filling with '0'; 0 or -3. The buffer must hold width + 1 bytes.
int ZeroPad(char* text, int16_t width);
