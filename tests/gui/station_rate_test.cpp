// The station's units per hour: none before three units, then over the last
// hour, or since arming when that is shorter.
#include <gtest/gtest.h>

#include "QtTestMain.h"
#include "line/Station.h"

namespace {

TEST(StationRateTest, UnitsPerHourAfterThreeUnitsOverTheLastHourOrSinceArming) {
  struct Case {
    int passed, failed;
    double secondsArmed;
    int recentUnits;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {0, 0, 10, 0, std::nullopt},
      {1, 0, 0.119, 1, std::nullopt},  // one fast unit is no rate of 30000 an hour
      {1, 1, 60, 2, std::nullopt},
      {2, 1, 0, 3, std::nullopt},  // never armed
      {3, 0, 1800, 3, 6.0},        // half an hour armed: since arming
      {2, 1, 3600, 3, 3.0},
      {40, 2, 7200, 12, 12.0},  // two hours armed: the last hour alone
  };
  for (const Case& c : cases) {
    StationCounters counters;
    counters.passed = c.passed;
    counters.failed = c.failed;
    counters.secondsArmed = c.secondsArmed;
    counters.recentUnits = c.recentUnits;
    const std::optional<double> rate = counters.UnitsPerHour();
    ASSERT_EQ(rate.has_value(), c.expected.has_value()) << c.passed << "+" << c.failed;
    if (rate) {
      EXPECT_DOUBLE_EQ(*rate, *c.expected);
    }
  }
}

}  // namespace
