// What the line's dashboard shows of a port: the station window's own words.
#include <gtest/gtest.h>

#include "line/Station.h"
#include "line/StationFeed.h"

// Builds a fresh port for each row from a phase, an interrupted flag and an advice, then compares
// the words PortStageText gives for it.
TEST(StationFeed, AFailedPortIsNeverShownAsDone) {
  const struct {
    PortPhase phase;
    // Takes precedence over the advice: the interrupted row carries kTextProgramAgain, yet
    // kTextInterrupted is expected.
    bool interrupted;
    std::string advice;
    std::string shown;
  } cases[] = {
      {PortPhase::Passed, false, "", "Done: connect the next unit"},
      {PortPhase::Failed, false, kTextPutAside, "Failed: put the unit aside"},
      {PortPhase::Failed, false, "", "Failed: program it again"},
      {PortPhase::Failed, true, kTextProgramAgain, kTextInterrupted},
      {PortPhase::Waiting, false, "", "Waiting for a unit"},
  };
  for (const auto& c : cases) {
    StationPort port;
    port.phase = c.phase;
    port.interrupted = c.interrupted;
    port.advice = c.advice;
    EXPECT_EQ(PortStageText(port, true), c.shown) << c.shown;
  }
}
