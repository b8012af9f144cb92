// The slow-link line at a unit's end: shown above 4 ms per exchange, with
// what the delay costs a full update.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "records/SlowLink.h"
#include "records/UnitRecord.h"
#include "serial/LinkCost.h"

namespace {

struct Case {
  const char* what;
  float delayMs;  // every exchange's delay
  int exchanges;
  double runSeconds;
  bool fullUpdate;
  std::string expected;
};

TEST(SlowLink, NamedAboveFourMillisecondsWithItsCost) {
  const Case cases[] = {
      {"a 16 ms FTDI timer", 8.4f, 1000, 20.0, true,
       "slow link: 8 ms per exchange (a full update takes about 20 s instead of 12 s); see "
       "qx4400-cli doctor"},
      // An ATmega-only run: a full update's times at the same pace.
      {"part of an update", 16.0f, 400, 10.0, false,
       "slow link: 16 ms per exchange (a full update takes about 30 s instead of 11 s); see "
       "qx4400-cli doctor"},
      {"the timer at 1 ms", 1.0f, 1200, 17.0, true, ""},
      {"just at the limit", 4.0f, 1200, 20.0, true, ""},
      {"a pseudo-terminal", 0.0f, 1200, 16.0, true, ""},
      {"nothing measured", 9.0f, 0, 1.0, true, ""},
  };
  for (const Case& c : cases) {
    const RecordLink link =
        LinkFigures({}, 0, std::vector<float>(static_cast<size_t>(c.exchanges), c.delayMs));
    EXPECT_EQ(SlowLinkLine(link, c.runSeconds, c.fullUpdate), c.expected) << c.what;
  }
}

TEST(SlowLink, DoctorCostOfALatencyTimer) {
  // Half a tick and half a frame on average, over a full update.
  const struct {
    int timerMs;
    double delayMs;
    long seconds;
  } cases[] = {{16, 8.5, 10}, {1, 1.0, 1}, {32, 16.5, 20}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(LatencyTimerDelayMs(c.timerMs), c.delayMs) << c.timerMs;
    EXPECT_EQ(std::lround(LinkCostSeconds(LatencyTimerDelayMs(c.timerMs))), c.seconds) << c.timerMs;
  }
}

}  // namespace
