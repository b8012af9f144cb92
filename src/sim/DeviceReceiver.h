// The device's side of the line: the host's bytes into frames. A binary frame
// may come behind a prefix header (":" address "F850" checksum ";"); an ASCII
// frame opens with "::". What cannot be a frame is counted and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/LinkFrame.h"
#include "sim/SimCounts.h"

class DeviceReceiver {
 public:
  enum class Taken { Nothing, Ascii, Binary };

  explicit DeviceReceiver(SimCounts& counts) : m_counts(counts) {}

  // One byte read at nowUs; says whether it ends a frame, and which kind.
  Taken Push(uint8_t byte, int64_t nowUs);
  // Half-read frames are forgotten (a unit taken away).
  void Reset();

  // The frame just taken, decoded; false (and counted) when it is malformed.
  // `pairs`: the hex pairs the ASCII frame carried.
  bool DecodeAscii(LinkFrame& frame, int& pairs);
  bool DecodeBinary(LinkFrame& frame);

  // The binary frame just taken came behind a good prefix header, for this address.
  bool Prefixed() const { return m_prefixed; }
  uint8_t HeaderAddress() const { return m_headerAddress; }
  // The frame's first byte (its header's, if any) arrived then, and it had this many bytes.
  int64_t FrameFirstUs() const { return m_frameFirstUs; }
  size_t FrameBytes() const { return m_frameBytes; }

 private:
  enum Header { HEADER_NONE, HEADER_GOOD, HEADER_BAD };

  void AbandonText();
  void TakeHeaderText();

  SimCounts& m_counts;
  std::vector<uint8_t> m_binary;
  bool m_inBinary = false;
  std::string m_text;
  bool m_inText = false;
  Header m_header = HEADER_NONE;
  bool m_prefixed = false;
  uint8_t m_headerAddress = 0;
  int64_t m_frameFirstUs = 0;
  size_t m_frameBytes = 0;
};
