// Binary and ASCII framing as free functions over byte spans; no dialog state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/LinkFrame.h"

// Decoder results.
inline constexpr int FRAME_OK = 0;
inline constexpr int FRAME_NO_END = -1;         // binary: no end byte among the bytes scanned
inline constexpr int FRAME_BAD_CHECKSUM = -2;   // both: checksum, or a pair that is not hex
inline constexpr int FRAME_BAD_DESTINATION = -3;
inline constexpr int FRAME_BAD_LENGTH = -4;     // binary: length field; ASCII: count >= 512
inline constexpr int FRAME_TOO_LONG = -5;       // would store more than the record holds
inline constexpr int FRAME_START_COUNT = -6;    // binary: not exactly one start byte

// Largest encodings: every content byte escaped, plus start and end.
inline constexpr size_t MAX_BINARY_FRAME = 2 * (5 + LINK_MAX_PAYLOAD + 1) + 2;
inline constexpr size_t PREFIX_HEADER_SIZE = 10;
inline constexpr size_t MAX_ASCII_FRAME = 2 + 2 * (3 + LINK_MAX_PAYLOAD + 1) + 1;

// Writes FRAME_START, the escaped content (header, `length` payload bytes,
// checksum) and FRAME_END to out; returns the number of bytes written.
size_t EncodeBinaryFrame(const LinkFrame& frame, uint8_t* out);

// Writes the ten-character header for `address` (":%02xF850" + lower-case
// header checksum + ";") followed by the binary frame with aux forced to 0;
// returns the number of bytes written.
size_t EncodePrefixedFrame(const LinkFrame& frame, uint8_t address, uint8_t* out);

// Scans at most 255 bytes of data[0..size) and fills frame; returns
// FRAME_OK or a negative code as above (-1, -6, -2, -3, -4, in that order of
// tests; -5 before anything is stored past the record).
int DecodeBinaryFrame(const uint8_t* data, size_t size, LinkFrame& frame);

// Writes "::", the upper-case hex pairs of destination, source, type and the
// `length` payload bytes, the checksum pair and ";" (no terminator); returns
// the number of characters written.
size_t EncodeAsciiFrame(const LinkFrame& frame, char* out);

// Decodes text[0..count) (count is the position of the checksum pair) into
// the record from `destination` on; returns 0, -2, -4 or -5. When pairs is
// given it receives the number of pairs stored before the checksum byte
// (destination, source, type and the data bytes).
int DecodeAsciiFrame(const uint8_t* text, int count, LinkFrame& frame, int* pairs = nullptr);
