/*
 * Sorts the host's bytes, one Push at a time, into a binary or a text buffer and reports when
 * either holds a finished frame. The frame stays in its buffer, so the caller decodes it with the
 * matching Decode method before pushing more bytes. A prefix header also passes through the text
 * buffer, but leaves behind a header state that the next binary frame uses up. Refusals are
 * tallied in the SimCounts given at construction.
 */
#include "sim/DeviceReceiver.h"

#include "firmware/HexText.h"
#include "protocol/FrameCodec.h"

namespace {

// Longest text taken between ':' and ';': an ASCII frame with a few extra colons.
constexpr size_t MAX_TEXT = MAX_ASCII_FRAME + 8;
constexpr size_t PREFIX_HEADER_CHECKSUM = 7;

bool IsSpecial(uint8_t byte) {
  return byte == FRAME_START || byte == FRAME_END || byte == FRAME_ESCAPE;
}

}  // namespace

// Empties both buffers, so a frame already taken must be decoded first; the counts stay.
void DeviceReceiver::Reset() {
  m_binary.clear();
  m_inBinary = false;
  m_text.clear();
  m_inText = false;
  m_header = HEADER_NONE;
}

DeviceReceiver::Taken DeviceReceiver::Push(uint8_t byte, int64_t nowUs) {
  if (m_inBinary) {
    if (byte == FRAME_START) {  // the frame so far was cut short
      ++m_counts.badLength;
      m_binary.clear();
      // The new frame has no header directly in front of it, so a prefix read before the cut frame
      // does not carry over.
      m_header = HEADER_NONE;
      m_frameFirstUs = nowUs;
      m_frameBytes = 0;
    }
    m_binary.push_back(byte);
    ++m_frameBytes;
    if (byte == FRAME_END) {
      m_inBinary = false;
      const Header header = m_header;
      m_header = HEADER_NONE;
      if (header == HEADER_BAD) return Taken::Nothing;  // counted with its header
      m_prefixed = header == HEADER_GOOD;
      return Taken::Binary;
    }
    if (m_binary.size() > MAX_BINARY_FRAME) {
      m_inBinary = false;
      m_header = HEADER_NONE;
      ++m_counts.badLength;
    }
    return Taken::Nothing;
  }
  if (byte == FRAME_START) {
    if (m_inText) AbandonText();
    // Behind a header, the time and the byte count began at its colon and simply run on.
    if (m_header == HEADER_NONE) {
      m_frameFirstUs = nowUs;
      m_frameBytes = 0;
    }
    m_inBinary = true;
    m_binary.assign(1, byte);
    ++m_frameBytes;
    return Taken::Nothing;
  }
  if (m_header != HEADER_NONE) {  // a header must be followed by its frame at once
    // A bad header was counted when it was read, so only a good one left without its frame is
    // counted here.
    if (m_header == HEADER_GOOD) ++m_counts.badHeader;
    m_header = HEADER_NONE;
  }
  if (byte == ':') {
    const bool onlyColons = m_text.find_first_not_of(':') == std::string::npos;
    if (m_inText && onlyColons) {  // "::" opens an ASCII frame
      m_text += ':';
      ++m_frameBytes;
      return Taken::Nothing;
    }
    if (m_inText) AbandonText();
    m_inText = true;
    m_text.assign(1, ':');
    m_frameFirstUs = nowUs;
    m_frameBytes = 1;
    return Taken::Nothing;
  }
  if (!m_inText) {
    ++m_counts.strayBytes;
    return Taken::Nothing;
  }
  m_text += static_cast<char>(byte);
  ++m_frameBytes;
  if (byte == ';') {
    m_inText = false;
    // The position of the first other character tells the two apart: 1 for a header such as
    // ":05F85048;", 2 or more for an ASCII frame.
    if (m_text.find_first_not_of(':') != 1) return Taken::Ascii;
    TakeHeaderText();
  } else if (m_text.size() > MAX_TEXT) {
    AbandonText();
  }
  return Taken::Nothing;
}

void DeviceReceiver::AbandonText() {
  m_counts.strayBytes += m_text.size();
  m_text.clear();
  m_inText = false;
}

// ":" + address "%02x" + "F850" + checksum of those six characters + ";".
void DeviceReceiver::TakeHeaderText() {
  const std::string& text = m_text;
  uint8_t address = 0;
  uint8_t checksum = 0;
  bool good = text.size() == PREFIX_HEADER_SIZE && HexToByte(&text[1], &address, 2) == 0 &&
              text.compare(3, 4, "F850") == 0 &&
              HexToByte(&text[PREFIX_HEADER_CHECKSUM], &checksum, 2) == 0;
  if (good) {
    unsigned sum = 0;
    // In ":05F85048;" the characters 0, 5, F, 8, 5, 0 add up to 0x148, whose low byte 0x48 matches
    // the checksum.
    for (size_t i = 1; i < PREFIX_HEADER_CHECKSUM; ++i) sum += static_cast<uint8_t>(text[i]);
    good = (sum & 0xFF) == checksum;
  }
  if (!good) {
    ++m_counts.badHeader;
    m_header = HEADER_BAD;  // its frame is refused with it
    return;
  }
  m_header = HEADER_GOOD;
  m_headerAddress = address;
}

bool DeviceReceiver::DecodeAscii(LinkFrame& frame, int& pairs) {
  pairs = 0;
  const int count = static_cast<int>(m_text.size()) - 3;  // position of the checksum pair
  const int result =
      DecodeAsciiFrame(reinterpret_cast<const uint8_t*>(m_text.data()), count, frame, &pairs);
  if (result == FRAME_BAD_LENGTH || result == FRAME_TOO_LONG) {
    ++m_counts.badLength;
    return false;
  }
  // Failures other than the two length results above all count as a bad checksum.
  if (result != FRAME_OK) {
    ++m_counts.badChecksum;
    return false;
  }
  if (pairs < 3) {
    ++m_counts.badLength;
    return false;
  }
  return true;
}

bool DeviceReceiver::DecodeBinary(LinkFrame& frame) {
  // Every escape must stand for one of the three special bytes.
  bool escape = false;
  bool badEscape = false;
  // Runs between the two markers. The byte after an escape is taken as its partner and cannot open
  // another pair; an escape still pending at the end has no partner.
  for (size_t i = 1; i + 1 < m_binary.size(); ++i) {
    const uint8_t byte = m_binary[i];
    badEscape = badEscape || (escape && !IsSpecial(byte ^ 0x20));
    escape = !escape && byte == FRAME_ESCAPE;
  }
  if (escape || badEscape) {
    ++m_counts.badEscape;
    return false;
  }
  const int result = DecodeBinaryFrame(m_binary.data(), m_binary.size(), frame, ANY_DESTINATION);
  if (result == FRAME_BAD_CHECKSUM) {
    ++m_counts.badChecksum;
    return false;
  }
  if (result != FRAME_OK) {  // the length field, or more than the record holds
    ++m_counts.badLength;
    return false;
  }
  return true;
}
