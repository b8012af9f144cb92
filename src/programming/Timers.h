// The dialog's window timers.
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

struct TimerInfo {
  unsigned id;
  unsigned periodMs;
};

inline constexpr TimerInfo kTimers[] = {
    {TIMER_SEARCH, 70},
    {TIMER_PAGE, 150},
    {TIMER_MODE, 100},
    {TIMER_DSP_WAIT, 1000},
    {TIMER_STAGE2, 5000},
    {TIMER_STATUS, 4000},
    {TIMER_END_QUIET, kEndQuietMs},
};

constexpr unsigned TimerPeriod(unsigned id) {
  for (const auto& t : kTimers)
    if (t.id == id) return t.periodMs;
  return 0;
}
