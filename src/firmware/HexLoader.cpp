#include "firmware/HexLoader.h"

#include <algorithm>

#include "firmware/Firmware.h"
#include "firmware/HexText.h"

namespace {

// The line buffer holds 256 characters; the LF must stand at position 254 or
// earlier.
constexpr size_t kMaxLine = 255;

enum RecordType : uint32_t {
  kData = 0,
  kEndOfFile = 1,
  kExtendedSegment = 2,
  kStartSegment = 3,
  kExtendedLinear = 4,
  kStartLinear = 5,
};

// One line from its ':' up to, not including, its LF.
class HexLine {
 public:
  explicit HexLine(std::string_view chars) : m_chars(chars) {}

  size_t Size() const { return m_chars.size(); }

  // Reads digits hex digits at pos. A field past the line's end or holding a
  // character that is not a hex digit ends the load.
  int Read(size_t pos, int16_t digits, uint32_t& value) const {
    if (pos + static_cast<size_t>(digits) > m_chars.size()) return HEX_BAD_RECORD;
    if (HexToNumber(m_chars.data() + pos, &value, digits, 16) != 0) return HEX_BAD_CHECKSUM;
    return 0;
  }

  // Two digits, as every data byte has: decoded in place rather than by a
  // call per byte, with the same results as Read.
  int ReadPair(size_t pos, uint32_t& value) const {
    if (pos + 2 > m_chars.size()) return HEX_BAD_RECORD;
    const int high = HexDigitValue(m_chars[pos]);
    const int low = HexDigitValue(m_chars[pos + 1]);
    if ((high | low) < 0) return HEX_BAD_CHECKSUM;
    value = static_cast<uint32_t>(high << 4 | low);
    return 0;
  }

  // Compares the checksum at pos with the two's complement of sum.
  int Check(size_t pos, uint32_t sum) const {
    uint32_t checksum = 0;
    if (const int rc = Read(pos, 2, checksum); rc != 0) return rc;
    return checksum == ((0x100 - (sum & 0xFF)) & 0xFF) ? 0 : HEX_BAD_CHECKSUM;
  }

 private:
  std::string_view m_chars;
};

struct Header {
  uint32_t count = 0;
  uint32_t high = 0;
  uint32_t low = 0;
  uint32_t address = 0;
  uint32_t type = 0;
};

int ReadHeader(const HexLine& line, Header& h) {
  int rc = line.Read(1, 2, h.count);
  if (rc == 0) rc = line.Read(3, 2, h.high);
  if (rc == 0) rc = line.Read(5, 2, h.low);
  if (rc == 0) rc = line.Read(3, 4, h.address);
  if (rc == 0) rc = line.Read(7, 2, h.type);
  return rc;
}

}  // namespace

int ReadHexRecords(int slot, std::string_view text, uint8_t* image, int32_t& imageLength) {
  std::fill_n(image, FIRMWARE_IMAGE_SIZE, uint8_t{0xFF});
  imageLength = 0;
  uint32_t segmentBase = 0;
  bool wordAddressing = false;
  int records = 0;
  uint32_t running = 0;

  size_t next = 0;
  for (;;) {
    const std::string_view window = text.substr(next, kMaxLine);
    const size_t lf = window.find('\n');
    if (lf == std::string_view::npos) return HEX_NO_TEXT;  // text ended or line too long
    next += lf + 1;
    if (window[0] != ':') return HEX_NO_TEXT;  // also an empty line
    const HexLine line(window.substr(0, lf));

    Header h;
    if (const int rc = ReadHeader(line, h); rc != 0) return rc;
    // A DSP text counts words when its second record starts where the first
    // one ended at half the address.
    if (slot == IMAGE_DSP_V1 && records == 1 && 2 * h.address == running) wordAddressing = true;
    running = h.address;
    uint32_t sum = h.count + h.high + h.low + h.type;

    switch (h.type) {
      case kData: {
        const uint32_t start = (segmentBase * 16 + h.address) << (wordAddressing ? 1 : 0);
        // Checked up front, so nothing is written outside the buffer and
        // nothing read past the line.
        if (11 + 2 * h.count > line.Size()) return HEX_BAD_RECORD;
        if (start + h.count > FIRMWARE_IMAGE_SIZE) return HEX_BAD_RECORD;
        for (uint32_t k = 0; k < h.count; ++k) {
          uint32_t byte = 0;
          if (const int rc = line.ReadPair(9 + 2 * k, byte); rc != 0) return rc;
          image[start + k] = static_cast<uint8_t>(byte);
          sum += byte;
        }
        running = start + h.count;
        imageLength = std::max(imageLength, static_cast<int32_t>(running));
        if (const int rc = line.Check(9 + 2 * h.count, sum); rc != 0) return rc;
        ++records;
        break;
      }
      case kEndOfFile:
        if (const int rc = line.Check(9, sum); rc != 0) return rc;
        return h.count == 0 && h.address == 0 ? 0 : HEX_BAD_RECORD;
      case kExtendedSegment: {
        uint32_t segment = 0;
        if (const int rc = line.Read(9, 4, segment); rc != 0) return rc;
        if (const int rc = line.Check(13, sum + (segment >> 8) + (segment & 0xFF)); rc != 0)
          return rc;
        segmentBase = segment;
        ++records;
        break;
      }
      case kExtendedLinear:
        // Its value is never applied; for the DSP it means word addresses.
        if (slot == IMAGE_DSP_V1) wordAddressing = true;
        ++records;
        break;
      case kStartLinear:
        ++records;
        break;
      case kStartSegment:
      default:
        return HEX_BAD_RECORD;
    }
  }
}
