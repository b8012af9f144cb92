// The device's side of the line: sends queued chunks in order, each no sooner
// than it is due, at the pace of the baud rate (8N1: 10 bits a byte). A byte
// is released when its last bit would have reached the host, one byte at a
// time, so the host sees each byte when a real line would hand it over.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>

#include "sim/SimDevice.h"

class PacedLine {
 public:
  explicit PacedLine(int baud) : m_baud(baud) {}

  void Queue(SimChunk chunk) { m_queue.push_back(std::move(chunk)); }
  bool Empty() const { return m_queue.empty(); }

  // Bytes of the front chunk that may be written at nowUs.
  std::span<const uint8_t> Due(int64_t nowUs) const;
  // n bytes of Due() were written at nowUs; gives back the chunk once its
  // last byte has gone, with how late that byte went.
  std::optional<SimChunk> Written(size_t n, int64_t nowUs);
  // When to come back to write (SIM_NEVER with nothing queued).
  int64_t NextDue() const;
  // The byte due next ends its chunk (the frame is complete with it).
  bool NextEndsChunk() const {
    return !m_queue.empty() && m_offset + 1 == m_queue.front().bytes.size();
  }

 private:
  int64_t StartUs() const;
  // Time from a chunk's start until `count` bytes have crossed the line.
  int64_t WireUs(size_t count) const;

  int m_baud;
  std::deque<SimChunk> m_queue;
  size_t m_offset = 0;       // bytes of the front chunk already written
  int64_t m_wireFreeUs = 0;  // the previous chunk's last bit has left by then
};
