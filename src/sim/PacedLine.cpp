#include "sim/PacedLine.h"

#include <algorithm>

int64_t PacedLine::WireUs(size_t count) const {
  // Rounded up, so that a byte is complete when its time comes.
  return m_baud > 0 ? (static_cast<int64_t>(count) * 10'000'000 + m_baud - 1) / m_baud : 0;
}

int64_t PacedLine::StartUs() const { return std::max(m_queue.front().dueUs, m_wireFreeUs); }

std::span<const uint8_t> PacedLine::Due(int64_t nowUs) const {
  if (m_queue.empty()) return {};
  const SimChunk& chunk = m_queue.front();
  const int64_t startUs = StartUs();
  if (nowUs < startUs) return {};
  size_t allowed = chunk.bytes.size();
  if (m_baud > 0) {
    // The clamp keeps the product in range; 1000 s let any chunk out.
    const int64_t elapsedUs = std::min<int64_t>(nowUs - startUs, 1'000'000'000);
    allowed = std::min(allowed, static_cast<size_t>(elapsedUs * m_baud / 10'000'000));
  }
  if (allowed <= m_offset) return {};
  return {chunk.bytes.data() + m_offset, allowed - m_offset};
}

std::optional<SimChunk> PacedLine::Written(size_t n, int64_t nowUs) {
  m_offset += n;
  if (m_queue.empty() || m_offset < m_queue.front().bytes.size()) return std::nullopt;
  const int64_t startUs = StartUs();
  SimChunk chunk = std::move(m_queue.front());
  m_queue.pop_front();
  m_offset = 0;
  m_wireFreeUs = m_baud > 0 ? startUs + WireUs(chunk.bytes.size()) : nowUs;
  chunk.lastByteLateUs = nowUs - (m_baud > 0 ? m_wireFreeUs : startUs);
  return chunk;
}

int64_t PacedLine::NextDue() const {
  if (m_queue.empty()) return SIM_NEVER;
  const int64_t startUs = StartUs();
  if (m_baud <= 0) return startUs;
  // Never batched: a byte released early would reach the host before a real
  // line could have delivered it, and a late one delays the answer.
  return startUs + WireUs(m_offset + 1);
}
