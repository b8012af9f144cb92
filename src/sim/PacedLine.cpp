#include "sim/PacedLine.h"

#include <algorithm>

int64_t CPacedLine::WireUs(size_t count) const {
  // Rounded up, so that a byte is complete when its time comes.
  return m_nBaud > 0 ? (static_cast<int64_t>(count) * 10'000'000 + m_nBaud - 1) / m_nBaud : 0;
}

int64_t CPacedLine::StartUs() const { return std::max(m_queue.front().dueUs, m_nWireFreeUs); }

std::span<const uint8_t> CPacedLine::Due(int64_t nowUs) const {
  if (m_queue.empty()) return {};
  const SimChunk& chunk = m_queue.front();
  const int64_t startUs = StartUs();
  if (nowUs < startUs) return {};
  size_t allowed = chunk.bytes.size();
  if (m_nBaud > 0) {
    // The clamp keeps the product in range; 1000 s let any chunk out.
    const int64_t elapsedUs = std::min<int64_t>(nowUs - startUs, 1'000'000'000);
    allowed = std::min(allowed, static_cast<size_t>(elapsedUs * m_nBaud / 10'000'000));
  }
  if (allowed <= m_nOffset) return {};
  return {chunk.bytes.data() + m_nOffset, allowed - m_nOffset};
}

std::optional<SimChunk> CPacedLine::Written(size_t n, int64_t nowUs) {
  m_nOffset += n;
  if (m_queue.empty() || m_nOffset < m_queue.front().bytes.size()) return std::nullopt;
  const int64_t startUs = StartUs();
  SimChunk chunk = std::move(m_queue.front());
  m_queue.pop_front();
  m_nOffset = 0;
  m_nWireFreeUs = m_nBaud > 0 ? startUs + WireUs(chunk.bytes.size()) : nowUs;
  chunk.lastByteLateUs = nowUs - (m_nBaud > 0 ? m_nWireFreeUs : startUs);
  return chunk;
}

int64_t CPacedLine::NextDue() const {
  if (m_queue.empty()) return SIM_NEVER;
  const int64_t startUs = StartUs();
  if (m_nBaud <= 0) return startUs;
  // Never batched: a byte released early would reach the host before a real
  // line could have delivered it, and a late one delays the answer.
  return startUs + WireUs(m_nOffset + 1);
}
