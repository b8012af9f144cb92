// The host's side of the line for the simulator's tests: host frames built by
// hand from their byte layouts, a reader of what the device writes, and a
// small host that plays one programming stage the way the loader does.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace simhost {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t HOST = 0xF8;

// C0, the content and its additive checksum with 7D/C0/C1 escaped, C1.
inline Bytes Binary(Bytes content) {
  uint8_t sum = 0;
  for (uint8_t b : content) sum = static_cast<uint8_t>(sum + b);
  content.push_back(sum);
  Bytes out{0xC0};
  for (uint8_t b : content) {
    if (b == 0x7D || b == 0xC0 || b == 0xC1) {
      out.push_back(0x7D);
      out.push_back(b ^ 0x20);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(0xC1);
  return out;
}

// Appends to text the sum of its characters from `from` on as two hex
// digits (format "%02x" or "%02X") and ';'.
inline Bytes WithTextChecksum(std::string text, size_t from, const char* format) {
  unsigned sum = 0;
  for (size_t i = from; i < text.size(); ++i) sum += static_cast<uint8_t>(text[i]);
  char digits[4];
  std::snprintf(digits, sizeof digits, format, sum & 0xFF);
  text += digits;
  text += ';';
  return Bytes(text.begin(), text.end());
}

// ":" + "%02x" address + "F850" + checksum of those six characters + ";".
inline Bytes Header(uint8_t address) {
  char text[8];
  std::snprintf(text, sizeof text, ":%02xF850", address);
  return WithTextChecksum(text, 1, "%02x");
}

inline Bytes Prefixed(uint8_t address, Bytes content) {
  Bytes out = Header(address);
  const Bytes frame = Binary(std::move(content));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

inline Bytes Search(uint8_t a) { return Prefixed(a, {a, HOST, 0x50, 1, 0, 0x01}); }
inline Bytes ProgramMode(uint8_t a) { return Prefixed(a, {a, HOST, 0x50, 2, 0, 0x0A, 0x01}); }
inline Bytes Ack(uint8_t a) { return Binary({a, HOST, 0x21, 0, 0}); }

inline Bytes PageData(uint8_t a, uint16_t page, uint8_t half, const uint8_t* data) {
  Bytes content{a,
                HOST,
                0x50,
                68,
                0,
                0x03,
                static_cast<uint8_t>(page & 0xFF),
                static_cast<uint8_t>(page >> 8),
                half};
  content.insert(content.end(), data, data + 64);
  return Binary(std::move(content));
}

// "::" + destination, source, type as upper-case pairs + checksum + ";".
inline Bytes StatusRequest(uint8_t a) {
  char text[9];
  std::snprintf(text, sizeof text, "::%02XF80C", a);
  return WithTextChecksum(text, 2, "%02X");
}

// One frame written by the device. Binary: the content without its checksum
// (destination, source, type, length, aux, payload). ASCII: the pairs before
// the checksum (destination, source, type, data).
struct DeviceFrame {
  bool ascii = false;
  bool good = false;  // checksum and layout hold
  Bytes content;
  std::string text;  // ASCII frames as written
  size_t noise = 0;  // bytes in front of the frame that belong to no frame
  int64_t dueUs = 0;

  uint8_t Command() const { return !ascii && content.size() > 5 ? content[5] : 0xFF; }
  bool Is(uint8_t command) const { return good && content[2] == 0x50 && Command() == command; }
};

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

inline DeviceFrame ParseBinary(const Bytes& raw) {
  DeviceFrame frame;
  Bytes content;
  bool escape = false;
  for (size_t i = 1; i + 1 < raw.size(); ++i) {
    if (raw[i] == 0x7D) {
      escape = true;
    } else {
      content.push_back(escape ? raw[i] ^ 0x20 : raw[i]);
      escape = false;
    }
  }
  if (content.size() < 6) return frame;
  const uint8_t checksum = content.back();
  content.pop_back();
  uint8_t sum = 0;
  for (uint8_t b : content) sum = static_cast<uint8_t>(sum + b);
  frame.good = sum == checksum && content[3] + 5u == content.size();
  frame.content = std::move(content);
  return frame;
}

inline DeviceFrame ParseAscii(const std::string& text) {
  DeviceFrame frame;
  frame.ascii = true;
  frame.text = text;
  // ':', at least three pairs and the checksum pair, ';'
  if (text.size() < 10 || text.size() % 2 != 0) return frame;
  unsigned sum = 0;
  for (size_t i = 1; i + 1 < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return frame;
    if (i + 3 < text.size()) {
      frame.content.push_back(static_cast<uint8_t>(hi * 16 + lo));
      sum += static_cast<uint8_t>(text[i]) + static_cast<uint8_t>(text[i + 1]);
    } else {
      frame.good = (sum & 0xFF) == static_cast<unsigned>(hi * 16 + lo);
    }
  }
  return frame;
}

// One chunk the device wrote: noise, then one frame, which starts at the
// last C0 or ':' (a frame holds no other).
inline DeviceFrame ParseChunk(const Bytes& chunk, int64_t dueUs) {
  const bool ascii = !chunk.empty() && chunk.back() == ';';
  size_t start = chunk.size();
  while (start > 0 && chunk[start - 1] != (ascii ? ':' : 0xC0)) --start;
  const size_t open = start > 0 ? start - 1 : 0;
  const Bytes raw(chunk.begin() + static_cast<std::ptrdiff_t>(open), chunk.end());
  DeviceFrame frame = ascii ? ParseAscii(std::string(raw.begin(), raw.end())) : ParseBinary(raw);
  frame.noise = open;
  frame.dueUs = dueUs;
  return frame;
}

// Splits what the device writes into frames: a frame ends at C1 or ';' and
// starts at the last C0 or ':' before it; anything else is noise.
class FrameReader {
 public:
  std::vector<DeviceFrame> Feed(const uint8_t* data, size_t size, int64_t dueUs = 0) {
    std::vector<DeviceFrame> frames;
    for (size_t i = 0; i < size; ++i) {
      const uint8_t b = data[i];
      m_pending.push_back(b);
      if (b == 0xC1 || b == ';') {
        const uint8_t open = b == 0xC1 ? 0xC0 : ':';
        size_t start = m_pending.size() - 1;
        while (start > 0 && m_pending[start] != open) --start;
        if (m_pending[start] != open) continue;
        const Bytes raw(m_pending.begin() + static_cast<std::ptrdiff_t>(start), m_pending.end());
        DeviceFrame frame =
            b == 0xC1 ? ParseBinary(raw) : ParseAscii(std::string(raw.begin(), raw.end()));
        frame.noise = start;
        frame.dueUs = dueUs;
        frames.push_back(std::move(frame));
        m_pending.clear();
      }
    }
    return frames;
  }

 private:
  Bytes m_pending;
};

struct PageRef {
  uint16_t page;
  uint8_t half;
  bool operator==(const PageRef&) const = default;
};

inline void PrintTo(const PageRef& ref, std::ostream* os) {
  *os << "(" << ref.page << "," << int{ref.half} << ")";
}

// The host's side of one stage, as the loader plays it: search until a mode
// reply, then ACK (stage 0) or programming mode (stage 1), then answer every
// page request from the image; the request for endPage or later gets the end
// marker. The driver resends the last message when the device is silent.
class HostScript {
 public:
  HostScript(uint8_t address, const Bytes& image, uint16_t endPage)
      : m_address(address), m_image(image), m_endPage(endPage) {}

  Bytes Start(int stage) {
    m_stage = stage;
    m_done = false;
    return m_last = Search(m_address);
  }

  // The answer to a frame from the device; empty when it needs none.
  Bytes OnFrame(const DeviceFrame& frame) {
    if (m_done || !frame.good || frame.ascii) return {};
    if (frame.Is(0x02)) {
      identity.assign(frame.content.begin() + 6, frame.content.end());
      if (!identity.empty() && identity.back() == '\0') identity.pop_back();
      return m_last = m_stage == 1 ? ProgramMode(m_address) : Ack(m_address);
    }
    if (frame.Is(0x05)) return m_last = Search(m_address);
    if (frame.Is(0x04) && frame.content.size() == 9) {
      const PageRef ref{static_cast<uint16_t>(frame.content[6] | frame.content[7] << 8),
                        frame.content[8]};
      requests.push_back(ref);
      uint8_t data[64];
      for (int i = 0; i < 64; ++i) {
        const size_t at = size_t{ref.page} * 128 + ref.half * 64u + static_cast<size_t>(i);
        data[i] = at < m_image.size() ? m_image[at] : 0xFF;
      }
      const bool end = ref.page >= m_endPage;
      m_done = end;
      return m_last = PageData(m_address, end ? 0xFFFF : ref.page, ref.half, data);
    }
    return {};
  }

  const Bytes& Last() const { return m_last; }
  bool Done() const { return m_done; }

  std::string identity;
  std::vector<PageRef> requests;

 private:
  uint8_t m_address;
  const Bytes& m_image;
  uint16_t m_endPage;
  int m_stage = 0;
  bool m_done = false;
  Bytes m_last;
};

// Pseudo-random firmware of a given size.
inline Bytes TestImage(size_t size, uint32_t seed) {
  Bytes image(size);
  for (uint8_t& b : image) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(seed >> 24);
  }
  return image;
}

}  // namespace simhost
