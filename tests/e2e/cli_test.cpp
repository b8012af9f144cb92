// qx4400-cli against qx4400-sim on a pseudo-terminal, in real time: exit
// codes, what goes to standard output and error, the flash the device ends
// up with, signals, JSON events and the port list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "E2eSupport.h"

namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace e2e;

constexpr int kStageMs = 30'000;  // bound for the device to finish writing a stage's dump

// Splits at newlines and drops them. "a\n\nb\n" gives "a", "" and "b": blank lines are kept, but
// the final newline adds no empty entry. Empty text gives an empty vector, on which back() must
// not be called.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Base of the tests below. GoogleTest builds a new object for each test, so folder, simulator and
// device contents are never shared between them. A test picks the simulator's options, runs the
// command against it, and then stops it to read what the device saw.
class CliE2eTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps GoogleTest from running the test body, so no test works with a
  // folder that could not be made.
  void SetUp() override { ASSERT_TRUE(scratch.Ok()); }

  void StartSim(const std::vector<std::string>& options) {
    ASSERT_EQ(sim.Start(options), 0) << sim.Err();
  }
  // Stops the device once it has written `stages` dumps, and checks them.
  void ExpectDumps(const std::vector<int>& slots) {
    // The wait comes before Stop, because the command may exit while the device is still writing
    // its dump. One stage is expected per slot, so two slots wait for two dumps.
    EXPECT_TRUE(sim.WaitForStages(slots.size(), kStageMs)) << sim.Err();
    const CSim::Result end = sim.Stop();
    EXPECT_EQ(end.process.exitCode, 0) << end.process.err;
    // CheckDump answers with an empty string when the dump is right; other text is the explanation
    // that the failure prints.
    for (int slot : slots) EXPECT_EQ(sim.CheckDump(slot), "") << "slot " << slot;
  }

  // Declared before the simulator, which is built from it; members are destroyed in reverse, so
  // the simulator goes first.
  CScratch scratch;
  // Given no port name; the tests reach it as COM1.
  CSim sim{scratch};
};

// --- program ---------------------------------------------------------------

struct ProgramCase {
  // Becomes the last part of the test's name, so it must be unique in the table and free of spaces
  // and dashes.
  const char* name;
  int generation;
  Target target;
  std::vector<std::string> progress;  // the last progress line of each stage
};
// GoogleTest finds this by its name and signature and prints the case as, say, AutoGen1 instead of
// dumping its bytes.
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class CliProgramTest : public CliE2eTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(CliProgramTest, ProgramsTheDeviceAndExitsZero) {
  const ProgramCase& c = GetParam();
  // The simulated generation decides what the device accepts and reports, so the same number is
  // used again below to work out the expected log and slots.
  StartSim({"--generation", std::to_string(c.generation), "--finish-ms", "200"});

  const ChildResult run =
      RunCli(scratch, {"program", "--port", "COM1", "--target", TargetOption(c.target)});

  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_FALSE(run.timedOut);
  // Compares the whole log in order, so a missing, extra or swapped line fails.
  EXPECT_THAT(RunLogLines(run.out), ElementsAreArray(SuccessLog(c.generation, c.target)));
  const std::vector<std::string> err = Lines(run.err);
  // Earlier percentages may come before it, so the final line of a stage may stand anywhere; it
  // must match in full.
  for (const std::string& line : c.progress) EXPECT_THAT(err, ::testing::Contains(line));
  EXPECT_EQ(err.back(), SuccessStatus(c.target));
  // Lines written once, not redrawn: no search arrows, no blanks at the end.
  for (const std::string& line : err) {
    EXPECT_THAT(line, Not(HasSubstr("->")));
    // The empty test comes first because back() on an empty string is undefined.
    EXPECT_TRUE(line.empty() || line.back() != ' ') << "[" << line << "]";
  }
  // The exit code is only the command's word for it. This looks at what the device stored.
  ExpectDumps(ProgrammedSlots(c.generation, c.target));
}

// Page totals depend on stage and generation: the ATMega stage has 224 pages in both, the second
// stage 384 in generation 1 and 232 in generation 2. Automatic runs through both stages and so
// expects two final lines, a single target expects one.
const ProgramCase kProgramCases[] = {
    {"AutoGen1",
     1,
     Target::Automatic,
     {"ATMega: 100% (224/224 pages)", "DSP/ARM: 100% (384/384 pages)"}},
    {"AutoGen2",
     2,
     Target::Automatic,
     {"ATMega: 100% (224/224 pages)", "DSP/ARM: 100% (232/232 pages)"}},
    {"AtmegaGen1", 1, Target::Atmega, {"ATMega: 100% (224/224 pages)"}},
    {"AtmegaGen2", 2, Target::Atmega, {"ATMega: 100% (224/224 pages)"}},
    {"DspGen1", 1, Target::DspArm, {"DSP/ARM: 100% (384/384 pages)"}},
    {"ArmGen2", 2, Target::DspArm, {"DSP/ARM: 100% (232/232 pages)"}},
};
// Names the tests after the cases, for example
// Targets/CliProgramTest.ProgramsTheDeviceAndExitsZero/AutoGen1, which lets a filter pick one.
INSTANTIATE_TEST_SUITE_P(Targets, CliProgramTest, ::testing::ValuesIn(kProgramCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- status ----------------------------------------------------------------

TEST_F(CliE2eTest, StatusPrintsTheDetailedReport) {
  // The device answers its own address only, so the request went to 9.
  StartSim({"--generation", "2", "--address", "9", "--strict-address", "--versions", "3.1.4,1.5.z",
            "--voltage", "4660", "--tuning", "7"});

  const ChildResult run = RunCli(scratch, {"status", "--port", "COM1", "--address", "9"});

  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // The values given to the simulator come back unchanged: 3.1.4, 1.5.z, 4660 and 7. The log
  // spreads them over two lines, while the closing status on standard error puts them on one.
  EXPECT_THAT(RunLogLines(run.out),
              ElementsAreArray({"", "Requesting System Parameters.", "ATMega version 3.1.4;",
                                "DSP/ARM version 1.5.z;  Voltage=4660  Tuning=7"}));
  EXPECT_EQ(Lines(run.err).back(),
            "ATMega version 3.1.4; DSP/ARM version 1.5.z;  Voltage=4660  Tuning=7");
  const CSim::Result end = sim.Stop();
  // The summary comes with the result of Stop. Exactly one request means that the first one was
  // answered and not repeated.
  EXPECT_EQ(Count(end.summary, "frames", "statusRequest"), 1);
}

// --- failures --------------------------------------------------------------

TEST_F(CliE2eTest, SilentDeviceExitsOneWithNoDeviceFound) {
  StartSim({"--fault", "silent"});

  const ChildResult run = RunCli(scratch, {"program", "--port", "COM1", "--target", "atmega"});

  // 1 stands for a device that failed to answer; the unusable port and the bad address in the
  // tests below give 2.
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(RunLogLines(run.out), std::vector<std::string>{"No device found."});
  EXPECT_EQ(Lines(run.err).back(), "Error...");
  // The search runs in real time, so the number of frames shifts a little with the load of the
  // machine. The check is therefore a range and not one number.
  const int64_t searches = Count(sim.Stop().summary, "frames", "search");
  EXPECT_GE(searches, kSilentSearchesMin);
  EXPECT_LE(searches, kSilentSearchesMax);
}

TEST_F(CliE2eTest, PortThatMapsToNothingExitsTwo) {
  // No entry for COM7 exists, and both commands must refuse it alike: the short line in the log,
  // the cause on standard error.
  for (const char* command : {"program", "status"}) {
    SCOPED_TRACE(command);
    const ChildResult run = RunCli(scratch, {command, "--port", "COM7"});
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_EQ(RunLogLines(run.out), std::vector<std::string>{"COM7 not available!"});
    EXPECT_THAT(run.err, HasSubstr("error: COM7 maps to no device"));
  }
}

TEST_F(CliE2eTest, AddressOutOfRangeExitsTwoBeforeTouchingThePort) {
  StartSim({});
  // The nearest values outside the range, one step beyond each end of 0 to 255.
  for (const char* address : {"256", "-1"}) {
    SCOPED_TRACE(address);
    const ChildResult run = RunCli(scratch, {"program", "--port", "COM1", "--address", address});
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("error: --address: enter an integer between 0 and 255\n"));
    EXPECT_EQ(run.out, "");  // said before the banner
  }
  const CSim::Result end = sim.Stop();
  // The simulator was running all along on that port, so a count of 0 shows that neither run sent
  // a search.
  EXPECT_EQ(Count(end.summary, "frames", "search"), 0);
}

// --- JSON ------------------------------------------------------------------

// Every line is one JSON object; the only end event comes last and carries
// the outcome and the exit code; the log events are the log.
TEST_F(CliE2eTest, JsonEventsParseAndEndOnce) {
  StartSim({"--generation", "2", "--finish-ms", "200"});
  // An empty log means that no log event may appear. Only the first case reaches the device; the
  // second names a port with no entry and the third is refused for its address.
  struct {
    std::vector<std::string> args;
    int exitCode;
    const char* outcome;
    std::vector<std::string> log;
    const char* endText;  // null: the last log line
  } const cases[] = {
      {{"program", "--port", "COM1", "--target", "dsp", "--json"},
       0,
       "success",
       SuccessLog(2, Target::DspArm),
       nullptr},
      {{"status", "--port", "COM5", "--json"},
       2,
       "port-unavailable",
       {"COM5 not available!"},
       nullptr},
      {{"status", "--port", "COM1", "--address", "300", "--json"},
       2,
       "usage-error",
       {},
       "--address: enter an integer between 0 and 255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " " + c.args[2]);
    const ChildResult run = RunCli(scratch, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    // lines.back() is used below and needs at least one line.
    ASSERT_FALSE(lines.empty());
    std::string log;
    std::string lastLog;
    int ends = 0;
    // Starts below zero so that a first event with 0 pages passes. Equal counts in a row are
    // allowed, a falling one is not.
    int lastProgress = -1;
    for (const std::string& line : lines) {
      // With exceptions off, a line that is not JSON gives a discarded value, which fails the
      // is_object() check and gets the line printed.
      const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
      ASSERT_TRUE(event.is_object()) << line;
      ASSERT_TRUE(event.contains("event")) << line;
      const std::string kind = event["event"];
      if (kind == "end") ++ends;
      if (kind == "log") {
        lastLog = event["text"];
        // Each text is preceded by a newline, so "a" and "b" give "\na\nb". Cutting the first
        // character and adding a newline at the end yields "a\nb\n", the form of plain output that
        // RunLogLines reads.
        log += "\n" + lastLog;
      }
      if (kind == "progress") {
        EXPECT_GE(event["pages"].get<int>(), lastProgress) << line;
        EXPECT_LE(event["pages"].get<int>(), event["total"].get<int>()) << line;
        lastProgress = event["pages"].get<int>();
      }
    }
    EXPECT_EQ(ends, 1);
    const nlohmann::json last = nlohmann::json::parse(lines.back(), nullptr, false);
    // Together with the count of one above, this proves that nothing follows the end event.
    EXPECT_EQ(last.value("event", ""), "end");
    EXPECT_EQ(last.value("outcome", ""), c.outcome);
    // The default of -1 is not an expected code, so a missing field cannot pass.
    EXPECT_EQ(last.value("exit", -1), c.exitCode);
    EXPECT_EQ(last.value("text", ""), c.endText ? c.endText : lastLog);
    // A refused address ends before the banner, with no log at all.
    if (c.log.empty())
      EXPECT_EQ(log, "");
    else
      EXPECT_THAT(RunLogLines(log.substr(1) + "\n"), ElementsAreArray(c.log));
  }
  // Three runs but one dump: the two refused ones must leave the device as the first run
  // programmed it.
  ExpectDumps({IMAGE_ARM_V2});
}

// --- ports -----------------------------------------------------------------

TEST_F(CliE2eTest, PortsListsTheSimulatedDevice) {
  // The fixture's own simulator is not started in this test, so COM3 is the one line expected. The
  // comparison is exact and fixes the tab-separated columns: name, device path, kind.
  CSim com3{scratch, "COM3"};
  ASSERT_EQ(com3.Start({}), 0) << com3.Err();

  const ChildResult run = RunCli(scratch, {"ports"});

  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "COM3\t" + com3.SlavePath() + "\tpseudo-terminal\n");
}

}  // namespace
