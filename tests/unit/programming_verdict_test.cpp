// The verdict of a programming run, without a line: success only when the
// device's report names the firmware it was sent; an input/output report or a
// refused identity ends it in Error, with no timer left to send or log later.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "RunRig.h"
#include "firmware/Firmware.h"
#include "programming/RunText.h"
#include "programming/Timers.h"

namespace {

const char* const kGen1 = "ATMega32  VANTO";
const char* const kGen2 = "ATMega32 VANTO2";
const char* const kRefused = "DSP28     VANTO";

// A page past the image's end: the run answers it with the end marker.
uint16_t EndPage(int slot) { return static_cast<uint16_t>((FindImage(slot)->length + 127) / 128); }

// One stage from the device's answer to the end marker.
void FinishStage(RunRig& rig, const char* identity, int slot) {
  rig.Reply(BuildModeReply(1, identity));
  rig.Reply(BuildPageRequest(1, EndPage(slot), 0));
  ASSERT_EQ(rig.Last().page(), PAGE_END_MARKER);
}

// Starts a run and takes it to the DSP/ARM wait.
void ReachDspWait(RunRig& rig, const ProgramRequest& request, int generation) {
  const char* identity = generation == 2 ? kGen2 : kGen1;
  rig.Start(request);
  if (request.target == Target::Automatic) {
    FinishStage(rig, identity, generation == 2 ? IMAGE_ATMEGA_V2 : IMAGE_ATMEGA_V1);
    rig.timers.Advance(5000);
  }
  FinishStage(rig, identity, generation == 2 ? IMAGE_ARM_V2 : IMAGE_DSP_V1);
  ASSERT_TRUE(rig.timers.IsRunning(TIMER_DSP_WAIT));
}

const ProgramRequest kAuto{"", 1, Target::Automatic};
const ProgramRequest kDspOnly{"", 1, Target::DspArm};

struct VersionCase {
  const char* name;
  ProgramRequest request;
  int generation;
  StatusReport report;
  const char* versions;  // the report's lines as logged
  const char* failure;   // nullptr: the run is confirmed
};
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class VersionCheck : public ::testing::TestWithParam<VersionCase> {};

TEST_P(VersionCheck, TheReportMustNameWhatWasSent) {
  const VersionCase& c = GetParam();
  RunRig rig;
  ReachDspWait(rig, c.request, c.generation);
  const size_t logsBefore = rig.sink.logs.size();
  rig.ReplyAscii(BuildStatusReport(1, c.report));

  EXPECT_TRUE(rig.timers.Running().empty());
  EXPECT_EQ(rig.sink.closes, 1);
  ASSERT_EQ(rig.sink.ends.size(), 1u);
  const std::vector<std::string> added(rig.sink.logs.begin() + static_cast<long>(logsBefore),
                                       rig.sink.logs.end());
  if (c.failure == nullptr) {
    EXPECT_EQ(added,
              std::vector<std::string>{AsLogLines(std::string(c.versions) + "\r\nSuccessful.")});
    EXPECT_EQ(rig.sink.status, "Successful");
    EXPECT_EQ(rig.sink.ends[0].outcome, RunOutcome::Success);
  } else {
    // The report's own lines, without "Successful.", then why it failed.
    EXPECT_EQ(added, (std::vector<std::string>{AsLogLines(c.versions), c.failure}));
    EXPECT_EQ(rig.sink.status, "Error...");
    EXPECT_EQ(rig.sink.ends[0].outcome, RunOutcome::Failure);
    EXPECT_EQ(rig.sink.ends[0].text, c.failure);
  }
}

const VersionCase kVersionCases[] = {
    {"AutoGen1Confirmed",
     kAuto,
     1,
     {{1, 5, 7}, {2, 4}, 'c', 3100, 42},
     "ATMega version 1.5.7;\r\nDSP/ARM version 2.4.c;",
     nullptr},
    {"AutoGen2Confirmed",
     kAuto,
     2,
     {{2, 0, 1}, {2, 0}, '5', 3000, 7},
     "ATMega version 2.0.1;\r\nDSP/ARM version 2.0.5;",
     nullptr},
    {"AutoGen1OldAtmega",
     kAuto,
     1,
     {{1, 5, 6}, {2, 4}, 'c', 3100, 42},
     "ATMega version 1.5.6;\r\nDSP/ARM version 2.4.c;",
     "Version check failed: expected ATMega 1.5.7, DSP 2.4.c; the device reports ATMega 1.5.6, "
     "DSP 2.4.c"},
    {"AutoGen2OldArm",
     kAuto,
     2,
     {{2, 0, 1}, {2, 0}, '4', 3000, 7},
     "ATMega version 2.0.1;\r\nDSP/ARM version 2.0.4;",
     "Version check failed: expected ATMega 2.0.1, ARM 2.0.5; the device reports ATMega 2.0.1, "
     "ARM 2.0.4"},
    // A run that sent the DSP/ARM alone names and checks that alone.
    {"DspOnlyOldDsp",
     kDspOnly,
     1,
     {{1, 5, 6}, {2, 4}, 'b', 3100, 42},
     "ATMega version 1.5.6;\r\nDSP/ARM version 2.4.b;",
     "Version check failed: expected DSP 2.4.c; the device reports DSP 2.4.b"},
    {"DspOnlyAnyAtmega",
     kDspOnly,
     1,
     {{9, 9, 9}, {2, 4}, 'c', 3100, 42},
     "ATMega version 9.9.9;\r\nDSP/ARM version 2.4.c;",
     nullptr},
    {"ArmOnlyOtherMajor",
     kDspOnly,
     2,
     {{2, 0, 1}, {3, 0}, '5', 3000, 7},
     "ATMega version 2.0.1;\r\nDSP/ARM version 3.0.5;",
     "Version check failed: expected ARM 2.0.5; the device reports ARM 3.0.5"},
};
INSTANTIATE_TEST_SUITE_P(Reports, VersionCheck, ::testing::ValuesIn(kVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// An input/output report confirms nothing: the run ends in Error, not in
// the wait's status line.
TEST(RunVerdict, AnInputOutputReportEndsTheRunInError) {
  for (const ProgramRequest& request : {kAuto, kDspOnly}) {
    SCOPED_TRACE(TargetWord(request.target));
    RunRig rig;
    ReachDspWait(rig, request, 1);
    const size_t logsBefore = rig.sink.logs.size();
    rig.ReplyAscii(BuildIoReport(1, 0x31));
    const std::vector<std::string> added(rig.sink.logs.begin() + static_cast<long>(logsBefore),
                                         rig.sink.logs.end());
    EXPECT_EQ(added, (std::vector<std::string>{
                         "In 1 = 1,  In 2 = 1,   Out 1 = 1,   Out 2 = 0",
                         "The device answered with its input/output report instead of its "
                         "status."}));
    EXPECT_EQ(rig.sink.status, "Error...");
    EXPECT_TRUE(rig.timers.Running().empty());
    EXPECT_FALSE(rig.run.AsciiMode());
    ASSERT_EQ(rig.sink.ends.size(), 1u);
    EXPECT_EQ(rig.sink.ends[0].outcome, RunOutcome::Failure);
    EXPECT_EQ(rig.sink.ends[0].text,
              "The device answered with its input/output report instead of its status.");
  }
}

struct RefusalPhase {
  const char* name;
  ProgramRequest request;
  std::function<void(RunRig&)> reach;  // after Start
  std::vector<unsigned> running;       // the timers of that phase
};
void PrintTo(const RefusalPhase& c, std::ostream* os) { *os << c.name; }

class RefusedIdentity : public ::testing::TestWithParam<RefusalPhase> {};

// Whenever a device names itself as none the loader serves, every timer
// stops: none sends into the closed port or logs a second failure later.
TEST_P(RefusedIdentity, StopsEveryTimerInEveryPhase) {
  const RefusalPhase& c = GetParam();
  RunRig rig;
  rig.Start(c.request);
  c.reach(rig);
  ASSERT_EQ(rig.timers.Running(), c.running);

  rig.Reply(BuildModeReply(7, kRefused));
  EXPECT_TRUE(rig.timers.Running().empty());
  EXPECT_EQ(rig.sink.closes, 1);
  EXPECT_EQ(rig.sink.status, "Error...");
  EXPECT_EQ(rig.sink.logs.back(), "Invalid Device!");
  ASSERT_EQ(rig.sink.ends.size(), 1u);
  EXPECT_EQ(rig.sink.ends[0].outcome, RunOutcome::Failure);
  EXPECT_EQ(rig.sink.ends[0].text, "Invalid Device!");

  const size_t sent = rig.sink.sent.size(), logs = rig.sink.logs.size();
  rig.timers.Advance(70'000);
  EXPECT_EQ(rig.sink.sent.size(), sent);
  EXPECT_EQ(rig.sink.logs.size(), logs);
  EXPECT_EQ(rig.sink.ends.size(), 1u);
  EXPECT_EQ(rig.sink.closes, 1);
}

const RefusalPhase kRefusalPhases[] = {
    {"Searching", kAuto, [](RunRig&) {}, {TIMER_SEARCH}},
    {"PageRequestWhileSearching",
     kAuto,
     [](RunRig& rig) { rig.Reply(BuildPageRequest(1, 0, 0)); },
     {TIMER_SEARCH, TIMER_PAGE}},
    {"AtmegaHandshake",
     kAuto,
     [](RunRig& rig) { rig.Reply(BuildModeReply(1, kGen1)); },
     {TIMER_MODE}},
    {"AtmegaPaging",
     kAuto,
     [](RunRig& rig) {
       rig.Reply(BuildModeReply(1, kGen1));
       rig.Reply(BuildPageRequest(1, 3, 0));
     },
     {TIMER_PAGE}},
    {"Pause", kAuto, [](RunRig& rig) { FinishStage(rig, kGen1, IMAGE_ATMEGA_V1); }, {TIMER_STAGE2}},
    {"DspHandshake",
     kDspOnly,
     [](RunRig& rig) { rig.Reply(BuildModeReply(1, kGen2)); },
     {TIMER_MODE}},
    {"DspPaging",
     kDspOnly,
     [](RunRig& rig) {
       rig.Reply(BuildModeReply(1, kGen2));
       rig.Reply(BuildPageRequest(1, 7, 1));
     },
     {TIMER_PAGE}},
};
INSTANTIATE_TEST_SUITE_P(Phases, RefusedIdentity, ::testing::ValuesIn(kRefusalPhases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
