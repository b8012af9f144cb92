// Turns received bytes into frames, one byte at a time, on the binary or the
// ASCII path. Both paths collect into one buffer; the caller picks the path
// for each byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/LinkFrame.h"

class FrameReceiver {
 public:
  static constexpr size_t kBufferSize = 512;

  // Binary path: true when the byte completed a frame that decoded and is of
  // type TYPE_PROGRAM (other frames that decode still land in Frame()).
  bool PushBinary(uint8_t byte);
  // ASCII path: true when the byte completed a good ASCII frame.
  bool PushAscii(uint8_t byte);

  const LinkFrame& Frame() const { return m_frame; }
  // Data bytes of the last good ASCII frame.
  int DataCount() const { return m_dataCount; }
  // The bytes collected since the last start byte.
  const uint8_t* Held() const { return m_buffer; }
  size_t HeldCount() const { return m_count; }

 private:
  uint8_t m_buffer[kBufferSize] = {};
  uint16_t m_count = 0;
  LinkFrame m_frame = {};
  int m_dataCount = 0;
};
