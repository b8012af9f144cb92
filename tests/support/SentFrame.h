// A frame the host queued on its line, split into its parts, for tests that
// read back what a run sent.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"

// A frame the host queued, split into its parts.
struct SentFrame {
  std::vector<uint8_t> raw;
  bool prefixed = false;
  bool ascii = false;
  std::vector<uint8_t> content;  // unescaped binary content: header, payload, checksum

  uint8_t type() const { return content.size() > 2 ? content[2] : 0; }
  uint8_t command() const { return content.size() > 5 ? content[5] : 0; }
  uint16_t page() const {
    return content.size() > 7 ? static_cast<uint16_t>(content[6] | content[7] << 8) : 0;
  }
  bool IsSearch() const { return prefixed && type() == TYPE_PROGRAM && command() == CMD_SEARCH; }
  bool IsProgramMode() const {
    return prefixed && type() == TYPE_PROGRAM && command() == CMD_PROGRAM_MODE;
  }
  bool IsAck() const { return !prefixed && !ascii && type() == TYPE_ACK; }
  bool IsPage() const { return !prefixed && type() == TYPE_PROGRAM && command() == CMD_PAGE_DATA; }
  // The 64 data bytes of a page answer.
  std::vector<uint8_t> data() const {
    return content.size() >= 9 + 64
               ? std::vector<uint8_t>(content.begin() + 9, content.begin() + 73)
               : std::vector<uint8_t>{};
  }
};

inline SentFrame SplitSentFrame(const uint8_t* bytes, int count) {
  SentFrame f;
  f.raw.assign(bytes, bytes + count);
  size_t i = 0;
  if (count > 1 && bytes[0] == ':' && bytes[1] == ':') {
    f.ascii = true;
    return f;
  }
  if (count > 0 && bytes[0] == ':') {
    f.prefixed = true;
    i = PREFIX_HEADER_SIZE;
  }
  bool escape = false;
  for (++i; i < static_cast<size_t>(count) && bytes[i] != FRAME_END; ++i) {
    if (bytes[i] == FRAME_ESCAPE) {
      escape = true;
      continue;
    }
    f.content.push_back(escape ? bytes[i] ^ 0x20 : bytes[i]);
    escape = false;
  }
  return f;
}
