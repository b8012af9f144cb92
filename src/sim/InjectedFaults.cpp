/*
 * Tells the simulated device whether a fault strikes at a given moment, and damages outgoing
 * frames itself. TakeFaultsOf picks the fault set of a unit and the other methods read it; before
 * its first call the defaults of SimFaults apply. The random faults share one generator, seeded
 * once and not again between units, so results depend on the order of the calls.
 */
#include "sim/InjectedFaults.h"

#include <algorithm>

#include "protocol/FrameCodec.h"

namespace {

constexpr int MAX_NOISE_BYTES = 8;

bool IsSpecial(uint8_t byte) {
  return byte == FRAME_START || byte == FRAME_END || byte == FRAME_ESCAPE;
}

// Makes the checksum of an encoded frame wrong, keeping the frame well formed.
void CorruptChecksum(std::vector<uint8_t>& bytes, bool ascii) {
  if (ascii) {  // "...CC;": change the last checksum digit
    // The replacement is still a digit and differs from the old one: 0 becomes 1, anything else
    // becomes 0.
    uint8_t& digit = bytes[bytes.size() - 2];
    digit = digit == '0' ? '1' : '0';
    return;
  }
  size_t pos = bytes.size() - 2;  // in front of FRAME_END
  // A raw escape byte only ever opens a pair, so this one belongs to the checksum.
  const bool escaped = bytes[pos - 1] == FRAME_ESCAPE;
  const uint8_t value = escaped ? bytes[pos] ^ 0x20 : bytes[pos];
  // Stepping past the special values gives a byte that needs no escape.
  uint8_t wrong = value + 1;
  while (IsSpecial(wrong)) ++wrong;
  // Removing the escape moves its partner into pos, where the wrong value then replaces it.
  if (escaped) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(--pos));
  bytes[pos] = wrong;
}

}  // namespace

InjectedFaults::InjectedFaults(const SimOptions& options, SimCounts& counts)
    : m_given(options.faults), m_units(options.faultUnits), m_counts(counts), m_rng(options.seed) {}

void InjectedFaults::TakeFaultsOf(uint64_t unit) {
  const bool faulty = m_units.empty() || std::find(m_units.begin(), m_units.end(),
                                                   static_cast<int64_t>(unit)) != m_units.end();
  m_faults = faulty ? m_given : SimFaults{};
  m_lostEnds = 0;
}

// Scales 53 random bits to the range from 0 up to but not including 1, so a probability of 1
// strikes on every draw.
double InjectedFaults::Random() { return static_cast<double>(m_rng() >> 11) * 0x1.0p-53; }

bool InjectedFaults::DropReceived() {
  // A drop of zero draws nothing and leaves the random sequence to the other faults.
  if (m_faults.drop <= 0 || Random() >= m_faults.drop) return false;
  ++m_counts.dropped;
  return true;
}

bool InjectedFaults::LoseEndMarker() {
  if (m_lostEnds >= m_faults.loseEnd) return false;
  ++m_lostEnds;
  ++m_counts.lostEnds;
  return true;
}

InjectedFaults::AfterPage InjectedFaults::AfterPageWritten(int page) {
  if (page == m_faults.hangupAfterPage) {
    m_counts.hungUp = true;
    return AfterPage::HangUp;
  }
  if (page == m_faults.stallAfterPage) {
    ++m_counts.stalls;
    return AfterPage::Stall;
  }
  if (page == m_faults.refuseAfterPage) return AfterPage::Refuse;
  // When the restarted stage writes this page again, the flag lets it pass; otherwise it would
  // restart without end.
  if (page == m_faults.restartAfterPage && !m_restarted) {
    m_restarted = true;
    ++m_counts.restarts;
    return AfterPage::Restart;
  }
  return AfterPage::GoOn;
}

bool InjectedFaults::OnSend(std::vector<uint8_t>& bytes, bool ascii) {
  if (m_faults.silent) {
    ++m_counts.silenced;
    return false;
  }
  if (m_faults.corrupt > 0 && Random() < m_faults.corrupt) {
    CorruptChecksum(bytes, ascii);
    ++m_counts.corrupted;
  }
  if (m_faults.noise > 0 && Random() < m_faults.noise) {
    const int count = 1 + static_cast<int>(m_rng() % MAX_NOISE_BYTES);
    for (int i = 0; i < count; ++i) bytes.insert(bytes.begin(), static_cast<uint8_t>(m_rng()));
    m_counts.noiseBytes += static_cast<uint64_t>(count);
  }
  return true;
}
