// The run's timers: ids and periods, one table.
#pragma once

inline constexpr unsigned TIMER_SEARCH = 101;
inline constexpr unsigned TIMER_PAGE = 102;
inline constexpr unsigned TIMER_MODE = 103;
inline constexpr unsigned TIMER_DSP_WAIT = 104;
inline constexpr unsigned TIMER_STAGE2 = 105;
inline constexpr unsigned TIMER_STATUS = 106;
// After the end marker of an ATmega-only run: a device that did not hear it
// asks for the end page again within this window, so the run stays with it.
inline constexpr unsigned TIMER_END_QUIET = 107;
inline constexpr unsigned kEndQuietMs = 1000;

// Each timer, its period, and how many expiries (or sends) its step may
// take before it gives up; 0: the step ends at the first expiry.
struct TimerInfo {
  unsigned id;
  unsigned periodMs;
  int limit;
};

inline constexpr TimerInfo kTimers[] = {
    {TIMER_SEARCH, 70, 100},     // ticks after which the search gives up
    {TIMER_PAGE, 150, 25},       // handshake resends plus page resends
    {TIMER_MODE, 100, 5},        // programming-mode or ACK messages
    {TIMER_DSP_WAIT, 1000, 60},  // seconds of the DSP/ARM wait, less what paging used
    {TIMER_STAGE2, 5000, 0},    {TIMER_STATUS, 4000, 0}, {TIMER_END_QUIET, kEndQuietMs, 0},
};

constexpr unsigned TimerPeriod(unsigned id) {
  for (const auto& t : kTimers)
    if (t.id == id) return t.periodMs;
  return 0;
}

constexpr int TimerLimit(unsigned id) {
  for (const auto& t : kTimers)
    if (t.id == id) return t.limit;
  return 0;
}
