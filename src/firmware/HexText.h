// Hex-text routines shared by the HEX loader and the frame codecs.
#pragma once

#include <cstdint>

// Reads count digits (either case) in the given base; 0, -2 (not a digit) or
// -3 (count above 10). The result is written only on success.
int HexToNumber(const char* text, uint32_t* result, int16_t count, int8_t base);

// Reads one or two hex digits into a byte; 0, -2 or -3 (count above 2).
int HexToByte(const char* text, uint8_t* result, int8_t count);

// Right-justifies a NUL-terminated text in a field of width characters,
// filling with '0'; 0 or -3. The buffer must hold width + 1 bytes.
int ZeroPad(char* text, int16_t width);
