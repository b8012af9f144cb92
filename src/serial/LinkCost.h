// What a slow line costs a unit, in the terms the loader shows: the record,
// the slow-link line at a unit's end, and the doctor's latency finding.
#pragma once

#include <string>

// Above this median delay per exchange a link is named slow.
inline constexpr double kSlowLinkMs = 4.0;
// Request and answer pairs of an Automatic Update (the pages of both
// processors and the handshakes; about 1,220 for either generation).
inline constexpr int kFullUpdateExchanges = 1200;

// What an FTDI latency timer of timerMs adds to an exchange on average: the
// device's short reply waits for the timer's next tick (it runs on its own:
// half a period on average), the loader's answer for the next 1 ms USB frame.
double LatencyTimerDelayMs(int timerMs);

// Seconds that delayMs per exchange add to `exchanges` exchanges.
double LinkCostSeconds(double delayMs, int exchanges = kFullUpdateExchanges);

// "slow link: N ms per exchange (a full update takes about T s instead of
// T0 s); see qx4400-cli doctor"; "" when delayMs is kSlowLinkMs or less.
std::string SlowLinkText(double delayMs, double fullSeconds, double fullSecondsWithout);
