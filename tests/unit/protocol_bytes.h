// Byte-vector helpers for the protocol tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/LinkFrame.h"

using Bytes = std::vector<uint8_t>;

// "C0 01 F8" -> {0xC0, 0x01, 0xF8}
inline Bytes Hex(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  unsigned value = 0;
  while (in >> std::hex >> value) out.push_back(static_cast<uint8_t>(value));
  return out;
}

inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A record with a fenced area behind it: a decoder that writes past the
// record changes the fence.
struct FencedFrame {
  LinkFrame frame;
  uint8_t fence[300];
  FencedFrame() {
    std::memset(&frame, 0xEE, sizeof(frame));
    std::memset(fence, 0xA5, sizeof(fence));
  }
  bool FenceIntact() const {
    for (uint8_t b : fence)
      if (b != 0xA5) return false;
    return true;
  }
};
