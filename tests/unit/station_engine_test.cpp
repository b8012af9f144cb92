// The station engine on a virtual clock: simulated units on ports that come
// and go, a fixture whose units change under one port, a unit pulled in the
// middle of its run, failures in a row, and a record that cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "StationRig.h"
#include "VirtualLine.h"
#include "line/Station.h"
#include "programming/RunText.h"

namespace {

namespace fs = std::filesystem;

class StationEngineTest : public StationRigTest {
 protected:
  void Listen() override {
    handlers.unit = [this](const StationPort& port, const UnitRecord& record) {
      units.push_back({port.name, record.passed, record.reason, port.failuresInRow});
    };
    handlers.recordProblem = [this](const std::string& text) { problems.push_back(text); };
  }

  // A port no longer there at all counts as absent.
  PortPhase PhaseOf(const std::string& name) {
    for (const StationPort* port : station->Ports())
      if (port->name == name) return port->phase;
    return PortPhase::Absent;
  }

  std::vector<std::string> RecordLines() {
    std::ifstream in(options.recordPath);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  struct Unit {
    std::string port;
    bool passed;
    std::string reason;
    int failuresInRow;
  };

  std::vector<Unit> units;
  std::vector<std::string> problems;
};

// Plugged in, programmed once, left alone while it stays, and the port is
// free for the next unit once it has gone.
TEST_F(StationEngineTest, AUnitIsProgrammedOnceWhileItStaysAndTheNextOneAfterIt) {
  Arm();
  SimDevice* first = &loop->Plug("COM1");
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_TRUE(units[0].passed) << units[0].reason;
  EXPECT_EQ(first->Counts().runs, 1u);
  EXPECT_EQ(first->Counts().stagesCompleted[PROC_ATMEGA], 1u);
  EXPECT_EQ(first->Counts().stagesCompleted[PROC_DSP], 1u);
  EXPECT_EQ(PhaseOf("COM1"), PortPhase::Passed);

  // It stays: searched for now and then, never programmed again.
  loop->Advance(120'000);
  EXPECT_EQ(units.size(), 1u);
  EXPECT_EQ(first->Counts().programMode, 1u);
  EXPECT_GT(first->Counts().search, 100u);
  EXPECT_EQ(PhaseOf("COM1"), PortPhase::Passed);

  loop->Unplug("COM1");
  loop->Advance(1'000);
  EXPECT_EQ(PhaseOf("COM1"), PortPhase::Absent);

  SimDevice& second = loop->Plug("COM1", VirtualLoop::Defaults(2));
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_TRUE(units[1].passed) << units[1].reason;
  EXPECT_EQ(second.Counts().stagesCompleted[PROC_ARM], 1u);
  EXPECT_EQ(station->Counters().passed, 2);
  EXPECT_EQ(RecordLines().size(), 2u);
}

// A fixture: the port stays, units come and go under it. Each unit is one
// run and one record; the second unit's refusal counts as a failure in a
// row until a unit passes again.
TEST_F(StationEngineTest, AFixtureTakesEachNewUnitAndCountsFailuresInARow) {
  SimOptions fixture = VirtualLoop::Defaults(1);
  fixture.absentMs = 3000;  // longer than a probe that finds nobody
  fixture.presentMs = 1000;
  fixture.faults.refuseAtHandshake = true;
  fixture.faultUnits = {2, 3};
  Arm();
  SimDevice& device = loop->Plug("COM1", fixture);
  for (int i = 0; i < 40 && units.size() < 4; ++i) loop->Advance(10'000);
  ASSERT_GE(units.size(), 4u);
  EXPECT_TRUE(units[0].passed) << units[0].reason;
  EXPECT_FALSE(units[1].passed);
  EXPECT_FALSE(units[2].passed);
  EXPECT_TRUE(units[3].passed) << units[3].reason;
  EXPECT_EQ(units[1].failuresInRow, 1);
  EXPECT_EQ(units[2].failuresInRow, 2);
  EXPECT_EQ(units[3].failuresInRow, 0);
  // One record per unit that arrived and was done; none twice.
  EXPECT_EQ(RecordLines().size(), units.size());
  EXPECT_LE(units.size(), device.Counts().unitsArrived);
}

// Pulled out in the middle of its pages: the unit fails at once as
// disconnected and is recorded, not left waiting for its timers.
TEST_F(StationEngineTest, AUnitPulledMidRunFailsAsDisconnectedAndIsRecorded) {
  Arm();
  SimDevice& device = loop->Plug("COM1");
  for (int i = 0; i < 2000 && device.Counts().halfPagesWritten[PROC_ATMEGA] < 20; ++i)
    loop->Advance(5);
  ASSERT_GE(device.Counts().halfPagesWritten[PROC_ATMEGA], 20u);
  EXPECT_EQ(PhaseOf("COM1"), PortPhase::Programming);
  EXPECT_EQ(station->UnitsInProgress(), 1);

  loop->Unplug("COM1");
  loop->Advance(10);  // well before any timer of the run
  ASSERT_EQ(units.size(), 1u);
  EXPECT_FALSE(units[0].passed);
  EXPECT_EQ(units[0].reason, std::string("COM1") + kTextDisconnected);
  EXPECT_EQ(station->UnitsInProgress(), 0);
  const std::vector<std::string> lines = RecordLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"result\":\"fail\""), std::string::npos) << lines[0];
  loop->Advance(2'000);
  EXPECT_EQ(PhaseOf("COM1"), PortPhase::Absent);
}

// While a result cannot be written, no new unit starts; the waiting result
// is written as soon as the record works again, and the line goes on.
TEST_F(StationEngineTest, ARecordThatFailsHoldsNewUnitsUntilItIsWrittenAgain) {
  fs::create_directories(options.recordPath);  // a folder where the file should be
  Arm();
  loop->Plug("COM1");
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 1u);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("the result of COM1 was not recorded"), std::string::npos)
      << problems[0];
  EXPECT_EQ(station->UnrecordedUnits(), 1u);

  loop->Unplug("COM1");
  loop->Advance(1'000);
  SimDevice& waiting = loop->Plug("COM1");
  loop->Advance(30'000);
  EXPECT_EQ(waiting.Counts().search, 0u) << "a unit started while its record could not be kept";
  EXPECT_EQ(units.size(), 1u);

  fs::remove(options.recordPath);
  loop->Advance(60'000);
  EXPECT_TRUE(station->RecordProblem().empty());
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[1], "");
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(waiting.Counts().runs, 1u);
  // In order: the held result first.
  const std::vector<std::string> lines = RecordLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"seq\":"), std::string::npos);
}

}  // namespace

namespace {

// A unit that passed is searched for now and then until it goes. Those
// searches send no firmware, so the stand-in policy has nothing to say of
// them, even once the line no longer looks simulated (its simulator has just
// gone and left the terminal behind).
TEST_F(StationEngineTest, SearchingForAUnitThatPassedSaysNothingOfStandInFirmware) {
  if (!FirmwareSet::Builtin().StandIn()) GTEST_SKIP() << "built with the maker's firmware";
  Arm();
  std::vector<std::string> notices;
  handlers.notice = [&](const std::string& port, const std::string& text) {
    notices.push_back(port + ": " + text);
  };
  SimDevice& device = loop->Plug("COM1");
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 1u);
  ASSERT_TRUE(units[0].passed) << units[0].reason;

  // A character device that no simulator holds: a real line, for the policy.
  fs::remove(dir / "ports" / "COM1");
  fs::create_symlink("/dev/null", dir / "ports" / "COM1");
  loop->Advance(10'000);
  EXPECT_EQ(notices, std::vector<std::string>{});
  EXPECT_GT(device.Counts().search, 10u);  // it was searched for all the while
  EXPECT_EQ(PhaseOf("COM1"), PortPhase::Passed);
  EXPECT_EQ(units.size(), 1u);
}

}  // namespace

namespace {

// A window and a feed listen at once; either may go on its own.
TEST_F(StationEngineTest, EachListenerHearsTheUnitsUntilItIsRemoved) {
  Arm();
  std::vector<std::string> feed;
  StationHandlers second;
  second.unit = [&](const StationPort& port, const UnitRecord&) { feed.push_back(port.name); };
  const auto token = station->AddListener(second);
  SimDevice* device = &loop->Plug("COM1");
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(feed, std::vector<std::string>{"COM1"});

  station->RemoveListener(token);
  loop->Unplug("COM1");
  loop->Advance(1'000);
  device = &loop->Plug("COM1");
  loop->Advance(60'000);
  EXPECT_EQ(device->Counts().runs, 1u);
  EXPECT_EQ(units.size(), 2u);                         // the first listener still hears
  EXPECT_EQ(feed, std::vector<std::string>{"COM1"});  // the removed one no more
}

}  // namespace

namespace {

const StationPort* PortOf(const Station& station, const std::string& name) {
  for (const StationPort* port : station.Ports())
    if (port->name == name) return port;
  return nullptr;
}

// Runs until `port` is programming a unit (a device answered its search).
void UntilProgramming(VirtualLoop& loop, const Station& station, const std::string& port) {
  for (int i = 0; i < 4000; ++i) {
    const StationPort* p = PortOf(station, port);
    if (p != nullptr && p->phase == PortPhase::Programming && p->pagesDone > 5) return;
    loop.Advance(5);
  }
}

// A drain lets the units in progress end as they would, starts no other,
// then stops the station once.
TEST_F(StationEngineTest, ADrainLetsTheUnitsInProgressPassAndStartsNoOther) {
  Arm();
  int drained = 0;
  handlers.drained = [&] { ++drained; };
  loop->Plug("COM1");
  loop->Plug("COM2");
  UntilProgramming(*loop, *station, "COM1");
  UntilProgramming(*loop, *station, "COM2");
  ASSERT_EQ(station->UnitsInProgress(), 2);

  station->Drain();
  EXPECT_TRUE(station->Draining());
  SimDevice& late = loop->Plug("COM3");
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 2u);
  for (const Unit& unit : units) EXPECT_TRUE(unit.passed) << unit.port << ": " << unit.reason;
  EXPECT_EQ(drained, 1);
  EXPECT_FALSE(station->Armed());
  EXPECT_EQ(late.Counts().search, 0u) << "a unit started during the drain";
  EXPECT_EQ(RecordLines().size(), 2u);
}

// A drain with nothing in progress ends at once.
TEST_F(StationEngineTest, ADrainWithNoUnitInProgressStopsAtOnce) {
  Arm();
  int drained = 0;
  handlers.drained = [&] { ++drained; };
  SimDevice& device = loop->Plug("COM1");
  loop->Advance(1);
  station->Drain();
  loop->Advance(10'000);
  EXPECT_EQ(drained, 1);
  EXPECT_FALSE(station->Armed());
  EXPECT_EQ(device.Counts().runs, 0u);
  EXPECT_TRUE(units.empty());
}

// Stopped at once, a unit in progress is recorded as interrupted, with the
// advice to program it again and its failure kept for the operator.
TEST_F(StationEngineTest, StopNowRecordsTheUnitsInProgressAsInterrupted) {
  Arm();
  loop->Plug("COM1");
  UntilProgramming(*loop, *station, "COM1");
  station->Stop("interrupted");
  ASSERT_EQ(units.size(), 1u);
  EXPECT_FALSE(units[0].passed);
  const StationPort* port = PortOf(*station, "COM1");
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(port->interrupted);
  EXPECT_EQ(port->phase, PortPhase::Failed);
  EXPECT_EQ(port->advice, kTextProgramAgain);
  ASSERT_TRUE(port->failure.has_value());
  EXPECT_NE(RecordLines().at(0).find("\"result\":\"fail\""), std::string::npos);
}

// A failure stays on its port while the next unit is programmed there, and
// goes once that unit passes; an acknowledged one goes at once.
TEST_F(StationEngineTest, AFailureStaysUntilAcknowledgedOrTheNextUnitPasses) {
  SimOptions fixture = VirtualLoop::Defaults(1);
  fixture.absentMs = 3000;
  fixture.presentMs = 1000;
  fixture.faults.refuseAtHandshake = true;
  fixture.faultUnits = {1, 3};
  Arm();
  loop->Plug("COM1", fixture);
  for (int i = 0; i < 400 && units.empty(); ++i) loop->Advance(100);
  ASSERT_EQ(units.size(), 1u);
  ASSERT_FALSE(units[0].passed);
  const StationPort* port = PortOf(*station, "COM1");
  ASSERT_TRUE(port->failure.has_value());
  EXPECT_EQ(port->advice, kTextPutAside) << "a refused identity is the unit's fault";

  // The next unit is being programmed: the failure is still shown.
  UntilProgramming(*loop, *station, "COM1");
  ASSERT_EQ(port->phase, PortPhase::Programming);
  EXPECT_TRUE(port->failure.has_value());
  for (int i = 0; i < 600 && units.size() < 2; ++i) loop->Advance(100);
  ASSERT_EQ(units.size(), 2u);
  ASSERT_TRUE(units[1].passed) << units[1].reason;
  EXPECT_FALSE(port->failure.has_value());

  for (int i = 0; i < 600 && units.size() < 3; ++i) loop->Advance(100);
  ASSERT_EQ(units.size(), 3u);
  ASSERT_FALSE(units[2].passed);
  ASSERT_TRUE(port->failure.has_value());
  station->Acknowledge("COM1");
  EXPECT_FALSE(port->failure.has_value());
  EXPECT_TRUE(port->advice.empty());
}

TEST(FailureAdvice, FromTheKindOfFailure) {
  const struct {
    std::string reason;
    const char* advice;
  } cases[] = {
      {kTextInvalidDevice, kTextPutAside},
      {"Version check failed: expected ATMega 1.2.3; the device reports ATMega 1.2.2", kTextPutAside},
      {kTextIoInsteadOfStatus, kTextPutAside},
      {"the firmware bundle r7 carries no QX4400 V2 firmware", kTextPutAside},
      {std::string("COM1") + kTextDisconnected, kTextProgramAgain},
      {kTextNoAnswer, kTextProgramAgain},
      {kTextAvrFailed, kTextProgramAgain},
      {"interrupted", kTextProgramAgain},
  };
  for (const auto& c : cases) EXPECT_STREQ(FailureAdvice(c.reason), c.advice) << c.reason;
}

// A port that could not be opened is said once; the notice goes when the
// port opens again.
TEST_F(StationEngineTest, APortNoticeGoesWhenThePortOpensAgain) {
  options.ports = {"COM2"};
  std::vector<std::string> notices;
  handlers.notice = [&](const std::string& port, const std::string& text) {
    notices.push_back(port + "|" + text);
  };
  // The node is there, nothing answers its opening.
  fs::create_directories(dir / "ports" / "nodes");
  { std::ofstream(dir / "ports" / "nodes" / "COM2"); }
  fs::create_symlink(dir / "ports" / "nodes" / "COM2", dir / "ports" / "COM2");
  Arm();
  loop->Advance(5'000);
  ASSERT_FALSE(notices.empty());
  EXPECT_NE(notices.back().find("COM2|"), std::string::npos);
  EXPECT_NE(notices.back(), "COM2|");

  loop->Plug("COM2");
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(notices.back(), "COM2|");
}

// Counters per fixture and a pass rate; a new shift starts them again and
// leaves the record alone.
TEST_F(StationEngineTest, ANewShiftStartsTheCountersAgainAndKeepsTheRecord) {
  SimOptions fixture = VirtualLoop::Defaults(1);
  fixture.faults.refuseAtHandshake = true;
  fixture.faultUnits = {1};
  Arm();
  loop->Plug("COM1");
  loop->Plug("COM2", fixture);
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 2u);
  StationCounters counters = station->Counters();
  EXPECT_EQ(counters.fixtures["COM1"].passed, 1);
  EXPECT_EQ(counters.fixtures["COM1"].failed, 0);
  EXPECT_EQ(counters.fixtures["COM2"].passed, 0);
  EXPECT_EQ(counters.fixtures["COM2"].failed, 1);
  ASSERT_TRUE(counters.PassRate().has_value());
  EXPECT_DOUBLE_EQ(*counters.PassRate(), 0.5);
  EXPECT_EQ(PortOf(*station, "COM2")->failed, 1);

  station->NewShift();
  counters = station->Counters();
  EXPECT_EQ(counters.passed + counters.failed, 0);
  EXPECT_TRUE(counters.fixtures.empty());
  EXPECT_FALSE(counters.PassRate().has_value());
  EXPECT_EQ(PortOf(*station, "COM2")->failed, 0);
  EXPECT_EQ(RecordLines().size(), 2u);

  loop->Unplug("COM1");
  loop->Advance(1'000);
  loop->Plug("COM1");
  loop->Advance(60'000);
  counters = station->Counters();
  EXPECT_EQ(counters.passed, 1);
  EXPECT_EQ(counters.fixtures["COM1"].passed, 1);
  EXPECT_EQ(RecordLines().size(), 3u);
}

// Stop, then arm again: a unit that passed and stayed in its fixture is
// looked for, not programmed again; the next one is.
TEST_F(StationEngineTest, ReArmingDoesNotProgramAPassedUnitThatStayed) {
  Arm();
  SimDevice& device = loop->Plug("COM1");
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 1u);
  ASSERT_TRUE(units[0].passed) << units[0].reason;
  station->Stop("stopped");
  loop->Advance(5'000);
  station->Arm();
  loop->Advance(60'000);
  EXPECT_EQ(units.size(), 1u);
  EXPECT_EQ(device.Counts().runs, 1u);
  EXPECT_EQ(device.Counts().programMode, 1u);
  EXPECT_EQ(PhaseOf("COM1"), PortPhase::Passed);

  loop->Unplug("COM1");
  loop->Advance(1'000);
  SimDevice& next = loop->Plug("COM1");
  loop->Advance(60'000);
  EXPECT_EQ(units.size(), 2u);
  EXPECT_EQ(next.Counts().runs, 1u);
}

// Frames sent again on a unit show on its port.
TEST_F(StationEngineTest, ResendsOfAUnitAreCounted) {
  SimOptions lossy = VirtualLoop::Defaults(1);
  lossy.faults.loseEnd = 2;
  Arm();
  loop->Plug("COM1", lossy);
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_TRUE(units[0].passed) << units[0].reason;
  EXPECT_GE(PortOf(*station, "COM1")->resends, 2);
}

}  // namespace
