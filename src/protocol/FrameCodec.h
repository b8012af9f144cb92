// Binary and ASCII framing as free functions over byte spans; no dialog state,
// no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/LinkFrame.h"

// Decoder results.
inline constexpr int FRAME_OK = 0;
inline constexpr int FRAME_NO_END = -1;        // binary: no end byte among the bytes scanned
inline constexpr int FRAME_BAD_CHECKSUM = -2;  // both: checksum, or a pair that is not hex
inline constexpr int FRAME_BAD_DESTINATION = -3;
inline constexpr int FRAME_BAD_LENGTH = -4;   // binary: length field; ASCII: count >= 512
inline constexpr int FRAME_TOO_LONG = -5;     // would store more than the record holds
inline constexpr int FRAME_START_COUNT = -6;  // binary: not exactly one start byte

// The binary decoder looks at no more than this many bytes.
inline constexpr size_t BINARY_SCAN_LIMIT = 255;
// The ASCII decoder refuses a count from here on.
inline constexpr int ASCII_COUNT_LIMIT = 512;

// Largest encodings: every content byte escaped, plus start and end.
inline constexpr size_t MAX_BINARY_FRAME = 2 * (5 + LINK_MAX_PAYLOAD + 1) + 2;
inline constexpr size_t PREFIX_HEADER_SIZE = 10;
inline constexpr size_t MAX_ASCII_FRAME = 2 + 2 * (3 + LINK_MAX_PAYLOAD + 1) + 1;

// The encoders send `length` payload bytes but never read more than
// LINK_MAX_PAYLOAD of them; a larger length field goes out as it is.

// Writes FRAME_START, the escaped content (header, payload, checksum) and
// FRAME_END to out (room for MAX_BINARY_FRAME); returns the bytes written.
size_t EncodeBinaryFrame(const LinkFrame& frame, uint8_t* out);

// Writes the ten-character header for `address` (":%02xF850" + lower-case
// header checksum + ";") followed by the binary frame with aux sent as 0;
// returns the number of bytes written.
size_t EncodePrefixedFrame(const LinkFrame& frame, uint8_t address, uint8_t* out);

// Passed as the expected destination by the device side, which reads frames
// addressed to any device.
inline constexpr int ANY_DESTINATION = -1;

// Scans at most BINARY_SCAN_LIMIT bytes of data[0..size) and fills frame from
// `destination` on; returns the first that applies of -1 (no end byte),
// -6 (not one start byte), -5 (more than LINK_FRAME_BYTES to store; nothing
// is written past the record), -2, -3 (destination is not `destination`),
// -4, else 0.
int DecodeBinaryFrame(const uint8_t* data, size_t size, LinkFrame& frame,
                      int destination = HOST_ADDRESS);

// Writes "::", the upper-case hex pairs of destination, source, type and the
// payload bytes, the checksum pair and ";" (no terminator); returns the
// number of characters written (at most MAX_ASCII_FRAME).
size_t EncodeAsciiFrame(const LinkFrame& frame, char* out);

// Decodes text[0..count) (count is the position of the checksum pair; the
// text must hold count + 3 characters, through the ';') into the record from
// `destination` on; returns 0, -2, -4 (count >= ASCII_COUNT_LIMIT) or -5
// (more than LINK_FRAME_BYTES pairs; nothing is written past the record).
// When pairs is given it receives the number of pairs stored before the
// checksum byte (destination, source, type and the data bytes).
int DecodeAsciiFrame(const uint8_t* text, int count, LinkFrame& frame, int* pairs = nullptr);
