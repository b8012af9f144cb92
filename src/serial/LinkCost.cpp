/*
 * Turns the delay of one exchange into seconds for a whole update and into the line shown to the
 * user.
 */
#include "serial/LinkCost.h"

#include <cmath>

double LatencyTimerDelayMs(int timerMs) { return timerMs / 2.0 + 0.5; }

double LinkCostSeconds(double delayMs, int exchanges) { return delayMs * exchanges / 1000.0; }

std::string SlowLinkText(double delayMs, double fullSeconds, double fullSecondsWithout) {
  // Negated so that a NaN delay gives no text either.
  if (!(delayMs > kSlowLinkMs)) return "";
  const auto whole = [](double value) { return std::to_string(std::lround(value)); };
  return "slow link: " + whole(delayMs) + " ms per exchange (a full update takes about " +
         whole(fullSeconds) + " s instead of " + whole(fullSecondsWithout) +
         " s); see qx4400-cli doctor";
}
