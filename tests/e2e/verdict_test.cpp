// Honest verdicts through qx4400-cli against qx4400-sim: a run is Successful
// only when the device reports the firmware it was sent; a refused identity
// and an unplugged device end the run at once with one failure line; a build
// with stand-in firmware says so and will not program a line that is not
// simulated without being told to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "E2eSupport.h"
#include "firmware/FirmwareSet.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace e2e;

constexpr const char* kSocat = "/usr/bin/socat";

std::string LastLine(const std::string& text) {
  const std::vector<std::string> lines = LogLines(text);
  return lines.empty() ? "" : lines.back();
}

struct FailedRun {
  const char* name;
  std::vector<std::string> sim;  // simulator options
  std::vector<std::string> cli;  // after program --port COM1
  std::vector<std::string> log;  // the run's log
};
void PrintTo(const FailedRun& c, std::ostream* os) { *os << c.name; }

class FailedRunTest : public ::testing::TestWithParam<FailedRun> {
 protected:
  CScratch scratch;
  CSim sim{scratch};
};

// Each ends with exit 1, "Error..." and the log the case names, which has
// one failure line: no timer of the run lives on to add another.
TEST_P(FailedRunTest, EndsInErrorWithOneFailureLine) {
  const FailedRun& c = GetParam();
  ASSERT_TRUE(scratch.Ok());
  std::vector<std::string> options{"--finish-ms", "100"};
  options.insert(options.end(), c.sim.begin(), c.sim.end());
  ASSERT_EQ(sim.Start(options), 0) << sim.Err();
  std::vector<std::string> args{"program", "--port", "COM1"};
  args.insert(args.end(), c.cli.begin(), c.cli.end());

  const ChildResult run = RunCli(scratch, args);

  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_FALSE(run.timedOut);
  EXPECT_THAT(RunLogLines(run.out), ElementsAreArray(c.log));
  EXPECT_EQ(LastLine(run.err), "Error...");
  EXPECT_THAT(run.out, Not(HasSubstr("Successful")));
  sim.Stop();
}

const FailedRun kFailedRuns[] = {
    {"ArmVersionNotTheOneSent",
     {"--generation", "2", "--report-versions", "2.0.1,2.0.4"},
     {"--target", "dsp"},
     {"QX4400 V2: ARM", "Wait, DSP/ARM is being programmed.", "ATMega version 2.0.1;",
      "DSP/ARM version 2.0.4;",
      "Version check failed: expected ARM 2.0.5; the device reports ARM 2.0.4"}},
    {"AtmegaVersionNotTheOneSent",
     {"--generation", "1", "--report-versions", "1.5.6,2.4.c"},
     {},
     {"QX4400: ATMega", "ATMega has programmed.  Wait!", "QX4400: DSP",
      "Wait, DSP/ARM is being programmed.", "ATMega version 1.5.6;", "DSP/ARM version 2.4.c;",
      "Version check failed: expected ATMega 1.5.7, DSP 2.4.c; the device reports ATMega 1.5.6, "
      "DSP 2.4.c"}},
    // The identity refused while the ATmega's pages go: the page timer must
    // not run on into "AVR programming failed!".
    {"IdentityRefusedWhilePaging",
     {"--fault", "refuse-identity-after-page=10"},
     {"--target", "atmega"},
     {"QX4400: ATMega", "Invalid Device!"}},
    {"IdentityRefusedAtTheHandshake",
     {"--fault", "refuse-identity-at-handshake"},
     {"--target", "atmega"},
     {"QX4400: ATMega", "Invalid Device!"}},
    // Unplugged while paging: at once, not after the 3.75 s of unanswered
    // page requests that end in "AVR programming failed!".
    {"UnpluggedWhilePaging",
     {"--fault", "hangup-after-page=10"},
     {"--target", "atmega"},
     {"QX4400: ATMega", "COM1: the device was disconnected."}},
};
INSTANTIATE_TEST_SUITE_P(Faults, FailedRunTest, ::testing::ValuesIn(kFailedRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// --- stand-in firmware ------------------------------------------------------

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!BuiltinFirmwareIsStandIn()) GTEST_SKIP() << "built with the maker's firmware";
    ASSERT_TRUE(scratch.Ok());
  }
  CScratch scratch;
};

TEST_F(StandInTest, VersionAndLogSayItAndASimulatedDeviceIsProgrammed) {
  const ChildResult version = RunCli(scratch, {"--version"});
  EXPECT_EQ(version.exitCode, 0) << version.err;
  EXPECT_THAT(version.out, HasSubstr("\n  (stand-in firmware, for testing only)"));

  CSim sim{scratch};
  ASSERT_EQ(sim.Start({"--finish-ms", "100"}), 0) << sim.Err();
  const ChildResult run = RunCli(scratch, {"program", "--port", "COM1", "--target", "atmega"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // Right after the start-up banner.
  EXPECT_THAT(run.out, HasSubstr("ARM 2.0.5\n\nBuilt-in firmware: stand-in firmware, for testing "
                                 "only.\nQX4400: ATMega\n"));
  sim.Stop();
}

// A character device that is no pseudo-terminal stands for a real adapter.
TEST_F(StandInTest, ALineThatIsNotSimulatedIsProgrammedOnlyWhenAllowed) {
  std::filesystem::create_symlink("/dev/null", scratch.PortLink("COM4"));
  struct Row {
    std::vector<std::string> args;
    const char* says;     // on standard error
    const char* notSays;  // nullptr: no check
  };
  const Row rows[] = {
      {{"program", "--port", "COM4"}, "--allow-stand-in", nullptr},
      {{"program", "--port", "COM4", "--target", "dsp"}, "is not a simulated device", nullptr},
      // Told: it goes on, and finds /dev/null no terminal.
      {{"program", "--port", "COM4", "--allow-stand-in"},
       "not a serial device",
       "--allow-stand-in"},
      // Status writes no firmware: never asked.
      {{"status", "--port", "COM4"}, "not a serial device", "--allow-stand-in"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.back());
    const ChildResult run = RunCli(scratch, row.args);
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(row.says));
    if (row.notSays != nullptr) {
      EXPECT_THAT(run.err, Not(HasSubstr(row.notSays)));
      EXPECT_THAT(run.out, HasSubstr("COM4 not available!"));
    } else {
      EXPECT_THAT(run.out, Not(HasSubstr("not available!")));
    }
  }
}

// A pseudo-terminal is the simulated device only when qx4400-sim holds its
// other end. One that socat bridges to a line (here to the simulator's, as
// it would to an adapter on another machine) is a real line.
TEST_F(StandInTest, APseudoTerminalBridgedBySocatIsARealLine) {
  if (access(kSocat, X_OK) != 0) GTEST_SKIP() << "needs " << kSocat;
  CSim sim{scratch};
  ASSERT_EQ(sim.Start({"--finish-ms", "100"}), 0) << sim.Err();
  auto socat = std::make_unique<CChild>();
  ASSERT_EQ(socat->Start(kSocat,
                         {"PTY,link=" + scratch.PortLink("COM4") + ",rawer",
                          "OPEN:" + sim.SlavePath() + ",rawer"},
                         scratch.NewPath("socat")),
            0);
  const auto deadline = Deadline(kSimStartMs);
  while (access(scratch.PortLink("COM4").c_str(), F_OK) != 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  ASSERT_EQ(access(scratch.PortLink("COM4").c_str(), F_OK), 0) << socat->Err();

  const ChildResult refused = RunCli(scratch, {"program", "--port", "COM4", "--target", "atmega"});
  EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
  EXPECT_THAT(refused.err,
              HasSubstr("COM4 (" + scratch.PortLink("COM4") + ") is not a simulated device"));
  EXPECT_THAT(refused.err, HasSubstr("--allow-stand-in"));
  EXPECT_THAT(refused.out, Not(HasSubstr("not available!")));

  const ChildResult allowed =
      RunCli(scratch, {"program", "--port", "COM4", "--target", "atmega", "--allow-stand-in"});
  EXPECT_EQ(allowed.exitCode, 0) << allowed.out << allowed.err;
  EXPECT_THAT(allowed.out, HasSubstr("ATMega has programmed. Successful."));

  // The simulator's own line, once the bridge is gone: no question.
  socat.reset();
  const ChildResult direct = RunCli(scratch, {"program", "--port", "COM1", "--target", "atmega"});
  EXPECT_EQ(direct.exitCode, 0) << direct.out << direct.err;
  EXPECT_THAT(direct.err, Not(HasSubstr("--allow-stand-in")));
  EXPECT_THAT(direct.out, HasSubstr("ATMega has programmed. Successful."));
  sim.Stop();
}

}  // namespace
