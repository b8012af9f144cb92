#include "firmware/HexText.h"

#include <cstring>

int HexToNumber(const char* text, uint32_t* result, int16_t count, int8_t base) {
  // A base below 2 has no digit weights (and 0 would divide by zero).
  if (count > 10 || base < 2) return -3;
  if (base == 16 && count > 0 && count <= 8) {
    // Up to 8 hex digits no weight wraps, so shifting the sum gives the same
    // value as the weights do, without a division per digit. The loader
    // reads every field this way.
    uint32_t sum = 0;
    for (int i = 0; i < count; ++i) {
      const int digit = HexDigitValue(text[i]);
      if (digit < 0) return -2;
      sum = sum << 4 | static_cast<uint32_t>(digit);
    }
    *result = sum;
    return 0;
  }
  const auto b = static_cast<uint32_t>(base);
  uint32_t weight = 1;
  for (int i = 1; i < count; ++i) weight *= b;  // wraps like 32-bit arithmetic
  if (count <= 0) {
    *result = 0;
    return 0;
  }
  uint32_t sum = 0;
  for (int i = 0; i < count; ++i) {
    const int digit = HexDigitValue(text[i]);
    if (digit < 0) return -2;
    sum += static_cast<uint32_t>(digit) * weight;
    weight /= b;
  }
  *result = sum;
  return 0;
}

int HexToByte(const char* text, uint8_t* result, int8_t count) {
  if (count > 2) return -3;
  unsigned weight = count == 2 ? 16 : 1;
  if (count <= 0) {
    *result = 0;
    return 0;
  }
  uint8_t sum = 0;
  for (int i = 0; i < count; ++i) {
    const int digit = HexDigitValue(text[i]);
    if (digit < 0) return -2;
    sum = static_cast<uint8_t>(sum + static_cast<unsigned>(digit) * weight);
    weight /= 16;
  }
  *result = sum;
  return 0;
}

int ZeroPad(char* text, int16_t width) {
  if (width > 127) return -3;
  // Stops at the first NUL, so a short buffer is never read past its end.
  const auto length = static_cast<int>(strnlen(text, 128));
  if (length == 128) return -3;
  if (length > width) {
    text[0] = 'R';
    text[1] = '\0';
    return -3;
  }
  const int shift = width - length;
  std::memmove(text + shift, text, static_cast<size_t>(length) + 1);
  std::memset(text, '0', static_cast<size_t>(shift));
  text[width] = '\0';
  return 0;
}
