#include "protocol/FrameReceiver.h"

#include <algorithm>

#include "protocol/FrameCodec.h"

bool FrameReceiver::PushBinary(uint8_t byte) {
  if (byte == FRAME_START) m_count = 0;
  if (m_count >= kBufferSize) return false;  // full: wait for the next start byte
  m_buffer[m_count++] = byte;
  if (byte != FRAME_END) return false;
  // The count is kept: a second end byte takes the same frame again.
  return DecodeBinaryFrame(m_buffer, m_count, m_frame) >= 0 && m_frame.type == TYPE_PROGRAM;
}

bool FrameReceiver::PushAscii(uint8_t byte) {
  if (byte == ':') m_count = 0;
  if (m_count >= kBufferSize) return false;  // full: wait for the next ':'
  m_buffer[m_count++] = byte;
  if (byte != ';') return false;
  // The checksum pair sits in front of the ';'. A bad text stays in the
  // buffer, so nothing is taken until the next ':'.
  int pairs = 0;
  if (DecodeAsciiFrame(m_buffer, m_count - 3, m_frame, &pairs) != FRAME_OK) return false;
  m_count = 0;
  m_dataCount = std::max(pairs - 3, 0);  // a text without a full header carries no data
  return true;
}
