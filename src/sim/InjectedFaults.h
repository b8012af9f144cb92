// The faults the simulated device plays (--fault, --fault-units) and their
// bookkeeping: which unit has them, the random draws that decide a drop, a
// corruption or noise, the end markers lost so far, a stage restarted once.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "sim/SimCounts.h"
#include "sim/SimOptions.h"

class InjectedFaults {
 public:
  // What the device does once a page's second half is written.
  enum class AfterPage { GoOn, HangUp, Stall, Refuse, Restart };

  InjectedFaults(const SimOptions& options, SimCounts& counts);

  // The faults of a unit: the options' when --fault-units names it or names none.
  void TakeFaultsOf(uint64_t unit);
  const SimFaults& Active() const { return m_faults; }

  // A frame taken from the line is lost.
  bool DropReceived();
  // An end marker is never heard.
  bool LoseEndMarker();
  // A stage begins: its restart may come again.
  void OnStageBegun() { m_restarted = false; }
  AfterPage AfterPageWritten(int page);
  // Damages a frame going out (checksum, noise in front); false when the
  // unit keeps silent and nothing goes out.
  bool OnSend(std::vector<uint8_t>& bytes, bool ascii);

 private:
  double Random();

  const SimFaults m_given;         // --fault
  const std::vector<int> m_units;  // --fault-units
  SimCounts& m_counts;
  SimFaults m_faults;  // the present unit's
  std::mt19937_64 m_rng;
  int m_lostEnds = 0;  // end markers lost so far by the present unit
  bool m_restarted = false;
};
