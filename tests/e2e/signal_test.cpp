// SIGINT, SIGTERM and SIGHUP in the middle of a unit's run, to each program
// that runs units: the run stops, the unit is recorded as failed
// "interrupted", and the program ends with 128 + the signal's number.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "E2eSupport.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace e2e;
using nlohmann::json;

constexpr int kUnitMs = 30'000;  // bound for a unit's run to get where the signal goes
constexpr int kStageMs = 30'000;

enum class Program { CliProgram, CliStation, StationWindow };

struct SignalCase {
  const char* name;
  Program program;
  int signo;
  const char* signal;
  int exitCode;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

const SignalCase kSignalCases[] = {
    {"ProgramSigint", Program::CliProgram, SIGINT, "SIGINT", 130},
    {"ProgramSigterm", Program::CliProgram, SIGTERM, "SIGTERM", 143},
    {"ProgramSighup", Program::CliProgram, SIGHUP, "SIGHUP", 129},
    {"StationSigint", Program::CliStation, SIGINT, "SIGINT", 130},
    {"StationSigterm", Program::CliStation, SIGTERM, "SIGTERM", 143},
    {"StationSighup", Program::CliStation, SIGHUP, "SIGHUP", 129},
    {"WindowSigint", Program::StationWindow, SIGINT, "SIGINT", 130},
    {"WindowSigterm", Program::StationWindow, SIGTERM, "SIGTERM", 143},
    {"WindowSighup", Program::StationWindow, SIGHUP, "SIGHUP", 129},
};

class SignalTest : public ::testing::TestWithParam<SignalCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch.Ok()); }

  // Starts the program on COM1 with a record file, waits until its unit is
  // in the middle of a run, sends the signal and waits for the end.
  ChildResult SignalMidRun(const SignalCase& c) {
    CChild child;
    switch (c.program) {
      case Program::CliProgram:
        // A slower device keeps the run in its pages while the signal goes out.
        EXPECT_EQ(sim.Start({"--fault", "delay=5"}), 0) << sim.Err();
        EXPECT_EQ(
            child.Start(kCliPath,
                        {"program", "--port", "COM1", "--target", "atmega", "--record", record},
                        scratch.NewPath("cli")),
            0);
        EXPECT_TRUE(child.WaitForOutput("ATMega: 10%", kUnitMs)) << child.Err();
        break;
      case Program::CliStation:
      case Program::StationWindow: {
        // The device takes its time over the DSP: the unit is mid-run from
        // the end of its ATmega stage on.
        EXPECT_EQ(sim.Start({"--finish-ms", "30000"}), 0) << sim.Err();
        const bool window = c.program == Program::StationWindow;
        EXPECT_EQ(
            window ? child.Start(QX_STATION_PATH,
                                 {"--port", "COM1", "--record", record, "--arm", "--drain-s", "0"},
                                 scratch.NewPath("window"))
                   // Without a drain: SIGTERM stops at once, as SIGINT does.
                   : child.Start(kCliPath,
                                 {"station", "--port", "COM1", "--record", record, "--drain-s", "0"},
                                 scratch.NewPath("station")),
            0);
        EXPECT_TRUE(sim.WaitForStages(1, kStageMs)) << sim.Err() << child.Err();
        break;
      }
    }
    child.Signal(c.signo);
    return child.Wait(kCliTimeoutMs);
  }

  CScratch scratch;
  CSim sim{scratch};
  const std::string record = scratch.Path() + "/units.jsonl";
};

TEST_P(SignalTest, RunInProgressIsRecordedAsInterrupted) {
  const SignalCase& c = GetParam();
  const ChildResult run = SignalMidRun(c);

  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  const std::vector<json> lines = JsonLines(ReadText(record));
  ASSERT_EQ(lines.size(), 1u) << ReadText(record);
  EXPECT_EQ(lines[0]["result"], "fail");
  EXPECT_EQ(lines[0]["reason"], "interrupted");
  EXPECT_EQ(lines[0]["identity"], "ATMega32  VANTO");
  EXPECT_TRUE(lines[0]["after"].is_null());

  switch (c.program) {
    case Program::CliProgram: {
      EXPECT_THAT(run.err, HasSubstr(std::string("error: interrupted by ") + c.signal +
                                     ": the run was stopped and the port closed\n"));
      EXPECT_THAT(run.out, Not(HasSubstr("Successful")));
      // The port was let go: the next run on it starts at once and programs
      // the device.
      const ChildResult again =
          RunCli(scratch, {"program", "--port", "COM1", "--target", "atmega"});
      EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
      EXPECT_THAT(RunLogLines(again.out), ElementsAreArray(SuccessLog(1, Target::Atmega)));
      EXPECT_TRUE(sim.WaitForStages(1, kStageMs)) << sim.Err();
      const CSim::Result end = sim.Stop();
      EXPECT_EQ(end.process.exitCode, 0) << end.process.err;
      EXPECT_EQ(sim.CheckDump(IMAGE_ATMEGA_V1), "");
      break;
    }
    case Program::CliStation: {
      const std::regex fail(R"(^COM1: FAIL  ATMega32  VANTO  interrupted  [0-9]+\.[0-9] s$)");
      const std::vector<std::string> out = TextLines(run.out);
      ASSERT_EQ(out.size(), 1u) << run.out;
      EXPECT_TRUE(std::regex_match(out[0], fail)) << out[0];
      EXPECT_THAT(run.err, HasSubstr("passed 0, failed 1"));
      break;
    }
    case Program::StationWindow:
      break;
  }
}

// SIGTERM to a station drains: the unit in progress ends as it would have
// and passes, then the station ends with 143. A second SIGTERM during the
// drain stops at once.
TEST(StationDrainTest, SigtermLetsTheUnitInProgressPassThenEnds) {
  const struct {
    const char* name;
    bool window;
    int signals;
    const char* result;
  } cases[] = {{"one SIGTERM", false, 1, "pass"},
               {"two SIGTERM", false, 2, "fail"},
               {"one SIGTERM to the window", true, 1, "pass"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CScratch scratch;
    ASSERT_TRUE(scratch.Ok());
    CSim sim{scratch};
    ASSERT_EQ(sim.Start({"--finish-ms", "3000"}), 0) << sim.Err();
    const std::string record = scratch.Path() + "/units.jsonl";
    CChild station;
    ASSERT_EQ(c.window ? station.Start(QX_STATION_PATH, {"--port", "COM1", "--record", record,
                                                         "--arm"},
                                       scratch.NewPath("window"))
                       : station.Start(kCliPath, {"station", "--port", "COM1", "--record", record},
                                       scratch.NewPath("station")),
              0);
    ASSERT_TRUE(sim.WaitForStages(1, kStageMs)) << sim.Err() << station.Err();
    station.Signal(SIGTERM);
    ASSERT_TRUE(station.WaitForOutput("no new unit starts", kUnitMs)) << station.Err();
    if (c.signals == 2) station.Signal(SIGTERM);
    const ChildResult run = station.Wait(kCliTimeoutMs);

    EXPECT_EQ(run.exitCode, 143) << run.out << run.err;
    const std::vector<json> lines = JsonLines(ReadText(record));
    ASSERT_EQ(lines.size(), 1u) << ReadText(record);
    EXPECT_EQ(lines[0]["result"], c.result) << lines[0];
    if (!c.window) {
      EXPECT_THAT(run.out, HasSubstr(c.signals == 1 ? "COM1: PASS" : "COM1: FAIL")) << run.out;
    }
  }
}

// The drain has its limit: a unit still in progress then is interrupted.
TEST(StationDrainTest, TheDrainsEndStopsAtOnce) {
  CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  CSim sim{scratch};
  ASSERT_EQ(sim.Start({"--finish-ms", "30000"}), 0) << sim.Err();
  const std::string record = scratch.Path() + "/units.jsonl";
  CChild station;
  ASSERT_EQ(station.Start(kCliPath,
                          {"station", "--port", "COM1", "--record", record, "--drain-s", "1"},
                          scratch.NewPath("station")),
            0);
  ASSERT_TRUE(sim.WaitForStages(1, kStageMs)) << sim.Err() << station.Err();
  station.Signal(SIGTERM);
  const ChildResult run = station.Wait(kCliTimeoutMs);
  EXPECT_EQ(run.exitCode, 143) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("did not end within --drain-s"));
  const std::vector<json> lines = JsonLines(ReadText(record));
  ASSERT_EQ(lines.size(), 1u) << ReadText(record);
  EXPECT_EQ(lines[0]["reason"], "interrupted");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTest, ::testing::ValuesIn(kSignalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Interrupted in the status query that precedes programming: the unit is
// recorded with its own id, its port and the time it started, not a blank
// start.
TEST(SignalInQueryTest, TheUnitIsRecordedWithItsStart) {
  CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  CSim sim{scratch};
  ASSERT_EQ(sim.Start({"--fault", "no-report"}), 0) << sim.Err();  // the query waits
  const std::string record = scratch.Path() + "/units.jsonl";
  CChild child;
  ASSERT_EQ(
      child.Start(kCliPath,
                  {"program", "--port", "COM1", "--query-first", "--record", record, "--json"},
                  scratch.NewPath("cli")),
      0);
  ASSERT_TRUE(child.WaitForOutput("\"event\":\"status\"", kUnitMs, false)) << child.Err();
  child.Signal(SIGTERM);
  const ChildResult run = child.Wait(kCliTimeoutMs);
  EXPECT_EQ(run.exitCode, 143) << run.out << run.err;

  const std::vector<json> lines = JsonLines(ReadText(record));
  ASSERT_EQ(lines.size(), 1u) << ReadText(record);
  EXPECT_EQ(lines[0]["reason"], "interrupted");
  EXPECT_EQ(lines[0]["port"], "COM1");
  EXPECT_EQ(lines[0].value("unit_id", "").size(), 36u) << lines[0].dump();
  EXPECT_THAT(lines[0].value("time", ""), Not(HasSubstr("1970"))) << lines[0].dump();
  EXPECT_LT(lines[0].value("duration_s", 1e9), 60.0) << lines[0].dump();
}

}  // namespace
