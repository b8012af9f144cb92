// The decoded message record shared by both framings, and the link constants.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t HOST_ADDRESS = 0xF8;

inline constexpr uint8_t FRAME_START = 0xC0;
inline constexpr uint8_t FRAME_END = 0xC1;
inline constexpr uint8_t FRAME_ESCAPE = 0x7D;

inline constexpr uint8_t TYPE_PROGRAM = 0x50;
inline constexpr uint8_t TYPE_ACK = 0x21;
inline constexpr uint8_t TYPE_STATUS_REQUEST = 0x0C;
inline constexpr uint8_t TYPE_STATUS_REPORT = 0x0D;
inline constexpr uint8_t TYPE_IO_REPORT = 0x0B;

inline constexpr uint8_t CMD_SEARCH = 0x01;
inline constexpr uint8_t CMD_MODE_REPLY = 0x02;
inline constexpr uint8_t CMD_PAGE_DATA = 0x03;
inline constexpr uint8_t CMD_PAGE_REQUEST = 0x04;
inline constexpr uint8_t CMD_MODE_REQUEST = 0x05;
inline constexpr uint8_t CMD_PROGRAM_MODE = 0x0A;

inline constexpr uint16_t PAGE_END_MARKER = 0xFFFF;

// Room of the record from `destination` on: five header bytes, 128 payload
// bytes, and the checksum and end byte the binary decoder stores behind them.
inline constexpr size_t LINK_FRAME_BYTES = 135;
inline constexpr size_t LINK_MAX_PAYLOAD = 128;

struct LinkFrame {
  uint8_t destination;
  uint8_t source;
  uint8_t type;
  uint8_t length;
  uint8_t aux;
  uint8_t payload[130];
};
static_assert(sizeof(LinkFrame) == LINK_FRAME_BYTES);

// The record as the decoders fill it: byte 0 is `destination`. For an ASCII
// frame the data bytes start at byte 3, where `length` is.
inline uint8_t* FrameBytes(LinkFrame& frame) { return reinterpret_cast<uint8_t*>(&frame); }
inline const uint8_t* FrameBytes(const LinkFrame& frame) {
  return reinterpret_cast<const uint8_t*>(&frame);
}
