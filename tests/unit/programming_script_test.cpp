// The run without a line: scripts of device frames and timer expiries, each
// step with the frames the run sends, the status it shows, the log entries
// and events it adds and the timers left running.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "RunRig.h"
#include "firmware/Firmware.h"
#include "programming/Timers.h"

namespace {

struct Input {
  enum Kind { Start, Status, Device, DeviceAscii, Wait } kind;
  ProgramRequest request{};
  LinkFrame frame{};
  int64_t ms = 0;
};

Input StartRun(int address, bool autoUpdate, int target) {
  const Target chosen =
      autoUpdate ? Target::Automatic : (target != 0 ? Target::DspArm : Target::Atmega);
  return {Input::Start, {"", address, chosen}};
}
Input StatusQuery(int address) { return {Input::Status, {"", address}}; }
Input Device(const LinkFrame& frame) { return {Input::Device, {}, frame}; }
Input DeviceAscii(const LinkFrame& frame) { return {Input::DeviceAscii, {}, frame}; }
Input Wait(int64_t ms) { return {Input::Wait, {}, {}, ms}; }

struct Step {
  Input in;
  std::vector<std::string> sent;  // frames the step sent, in order (see Label)
  std::string status;             // the status line after it
  std::vector<std::string> logs = {};
  std::vector<unsigned> timers = {};     // running after it, in id order
  std::vector<std::string> events = {};  // see RecordingSink::events
  int slot = 0;                          // non-zero: page answers carry this image's bytes
};

struct Script {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Script& s, std::ostream* os) { *os << s.name; }

// "search>1", "mode>1", "ack>1", "page 3.1>1", "page end.0>1", or an ASCII
// frame's text.
std::string Label(const SentFrame& f) {
  if (f.ascii) return std::string(f.raw.begin(), f.raw.end());
  const std::string to = ">" + std::to_string(f.content.empty() ? -1 : f.content[0]);
  if (f.IsSearch()) return "search" + to;
  if (f.IsProgramMode()) return "mode" + to;
  if (f.IsAck()) return "ack" + to;
  if (f.IsPage())
    return (f.page() == PAGE_END_MARKER ? std::string("page end")
                                        : "page " + std::to_string(f.page())) +
           "." + std::to_string(f.content[8]) + to;
  return "other";
}

const char* const kGen1 = "ATMega32  VANTO";
const char* const kGen2 = "ATMega32 VANTO2";
const char* const kSearching = "Searching for device->";
const StatusReport kV1Report{{1, 5, 7}, {2, 4}, 'c', 3100, 42};
const StatusReport kV2Report{{2, 0, 1}, {2, 0}, '5', 3000, 7};
const std::string kV2Versions = "ATMega version 2.0.1;\r\nDSP/ARM version 2.0.5;\r\nSuccessful.";
const std::string kV1Detail =
    "ATMega version 1.5.7;\r\nDSP/ARM version 2.4.c;  Voltage=3100  Tuning=42";

const Script kScripts[] = {
    {"AtmegaOnly",
     {
         {StartRun(1, false, 0), {"search>1"}, kSearching, {}, {TIMER_SEARCH}, {"stage 0"}},
         {Wait(70), {"search>1"}, "Searching for device-->", {}, {TIMER_SEARCH}},
         {Device(BuildModeReply(1, kGen2)),
          {"ack>1"},
          "Sending ACK 0",
          {"QX4400 V2: ATMega"},
          {TIMER_MODE},
          {"address 1"}},
         {Wait(100), {"ack>1"}, "Sending ACK 1", {}, {TIMER_MODE}},
         {Device(BuildPageRequest(1, 0, 0)),
          {"page 0.0>1"},
          "Programming address 0",
          {},
          {TIMER_PAGE},
          {"progress 0/224"},
          IMAGE_ATMEGA_V2},
         {Device(BuildPageRequest(1, 0, 1)),
          {"page 0.1>1"},
          "Programming address 0",
          {},
          {TIMER_PAGE},
          {"progress 1/224"},
          IMAGE_ATMEGA_V2},
         {Wait(150),
          {"page 0.1>1"},
          "Programming address 0",
          {},
          {TIMER_PAGE},
          {"progress 1/224"},
          IMAGE_ATMEGA_V2},
         {Device(BuildPageRequest(1, 223, 1)),
          {"page 223.1>1"},
          "Programming address 0",
          {},
          {TIMER_PAGE},
          {"progress 224/224"},
          IMAGE_ATMEGA_V2},
         // The end marker: success only once the device stops asking for
         // the end page.
         {Device(BuildPageRequest(1, 224, 0)),
          {"page end.0>1"},
          "Programming address 28672",
          {},
          {TIMER_END_QUIET},
          {"progress 224/224"}},
         {Wait(999), {}, "Programming address 28672", {}, {TIMER_END_QUIET}},
         // It did not hear it: the marker again, and the window starts over.
         {Device(BuildPageRequest(1, 224, 0)),
          {"page end.0>1"},
          "Programming address 28672",
          {},
          {TIMER_END_QUIET}},
         {Wait(999), {}, "Programming address 28672", {}, {TIMER_END_QUIET}},
         {Wait(1),
          {},
          "ATMega has programmed. Successful.",
          {"ATMega has programmed. Successful."},
          {},
          {"end Programming Success ATMega has programmed. Successful."}},
         // After the run, a device still asking starts nothing.
         {Device(BuildPageRequest(1, 224, 0)), {}, "ATMega has programmed. Successful."},
         {Device(BuildModeReply(1, kGen2)), {}, "ATMega has programmed. Successful."},
     }},
    // A request for the end page in the pause gets the marker again; the
    // pause counts from it, and the log says the stage's end once.
    {"EndPageAskedAgainInThePause",
     {
         {StartRun(1, true, 0), {"search>1"}, kSearching, {}, {TIMER_SEARCH}, {"stage 0"}},
         {Device(BuildModeReply(1, kGen1)),
          {"ack>1"},
          "Sending ACK 0",
          {"QX4400: ATMega"},
          {TIMER_MODE},
          {"address 1"}},
         {Device(BuildPageRequest(1, 224, 0)),
          {"page end.0>1"},
          "ATMega has programmed.  Wait!",
          {"ATMega has programmed.  Wait!"},
          {TIMER_STAGE2},
          {"progress 224/224"}},
         {Wait(300), {}, "ATMega has programmed.  Wait!", {}, {TIMER_STAGE2}},
         {Device(BuildPageRequest(1, 224, 0)),
          {"page end.0>1"},
          "ATMega has programmed.  Wait!",
          {},
          {TIMER_STAGE2}},
         {Wait(4999), {}, "ATMega has programmed.  Wait!", {}, {TIMER_STAGE2}},
         {Wait(1), {"search>1"}, "ATMega has programmed.  Wait->", {}, {TIMER_SEARCH}, {"stage 1"}},
     }},
    // The device names its own address; the second stage searches it there.
    {"SecondStageSearchAfterThePause",
     {
         {StartRun(1, true, 0), {"search>1"}, kSearching, {}, {TIMER_SEARCH}, {"stage 0"}},
         {Device(BuildModeReply(3, kGen1)),
          {"ack>3"},
          "Sending ACK 0",
          {"QX4400: ATMega"},
          {TIMER_MODE},
          {"address 3"}},
         {Device(BuildPageRequest(3, 5, 0)),
          {"page 5.0>3"},
          "Programming address 640",
          {},
          {TIMER_PAGE},
          {"progress 5/224"},
          IMAGE_ATMEGA_V1},
         {Device(BuildPageRequest(3, 224, 0)),
          {"page end.0>3"},
          "ATMega has programmed.  Wait!",
          {"ATMega has programmed.  Wait!"},
          {TIMER_STAGE2},
          {"progress 224/224"}},
         {Wait(4999), {}, "ATMega has programmed.  Wait!", {}, {TIMER_STAGE2}},
         {Wait(1), {"search>3"}, "ATMega has programmed.  Wait->", {}, {TIMER_SEARCH}, {"stage 1"}},
         {Wait(70), {"search>3"}, "ATMega has programmed.  Wait-->", {}, {TIMER_SEARCH}},
         {Device(BuildModeReply(3, kGen1)),
          {"mode>3"},
          "Sending programming mode 0",
          {"QX4400: DSP"},
          {TIMER_MODE},
          {"address 3"}},
         {Device(BuildPageRequest(3, 383, 1)),
          {"page 383.1>3"},
          "Sending programming mode 0",
          {},
          {TIMER_PAGE},
          {"progress 384/384"},
          IMAGE_DSP_V1},
     }},
    {"RefusedIdentity",
     {
         {StartRun(1, true, 0), {"search>1"}, kSearching, {}, {TIMER_SEARCH}, {"stage 0"}},
         {Device(BuildModeReply(7, "DSP28     VANTO")),
          {},
          "Error...",
          {"Invalid Device!"},
          {},
          {"address 7", "close", "end Programming Failure Invalid Device!"}},
         // Nothing more goes to that device.
         {Wait(10000), {}, "Error..."},
     }},
    {"StatusQuery",
     {
         {StatusQuery(1),
          {"::01F80C52;"},
          "\r\nRequesting System Parameters.",
          {"\r\nRequesting System Parameters."},
          {TIMER_STATUS}},
         {DeviceAscii(BuildStatusReport(1, kV1Report)),
          {},
          "ATMega version 1.5.7; DSP/ARM version 2.4.c;  Voltage=3100  Tuning=42",
          {kV1Detail},
          {},
          {"close", "end StatusQuery Success " + kV1Detail}},
     }},
    {"StatusQueryUnanswered",
     {
         {StatusQuery(9),
          {"::09F80C5A;"},
          "\r\nRequesting System Parameters.",
          {"\r\nRequesting System Parameters."},
          {TIMER_STATUS}},
         {Wait(3999), {}, "\r\nRequesting System Parameters.", {}, {TIMER_STATUS}},
         {Wait(1),
          {},
          "Error...",
          {"No answer!"},
          {},
          {"close", "end StatusQuery Failure No answer!"}},
     }},
    {"DspArmWaitEndsOnTheStatusReport",
     {
         {StartRun(1, false, 1), {"search>1"}, kSearching, {}, {TIMER_SEARCH}, {"stage 1"}},
         {Device(BuildModeReply(1, kGen2)),
          {"mode>1"},
          "Sending programming mode 0",
          {"QX4400 V2: ARM"},
          {TIMER_MODE},
          {"address 1"}},
         {Device(BuildPageRequest(1, 0, 0)),
          {"page 0.0>1"},
          "Programming address 0",
          {},
          {TIMER_PAGE},
          {"progress 0/232"},
          IMAGE_ARM_V2},
         {Device(BuildPageRequest(1, 232, 0)),
          {"page end.0>1"},
          "Wait, DSP/ARM is being programmed.",
          {"Wait, DSP/ARM is being programmed."},
          {TIMER_DSP_WAIT},
          {"progress 232/232"}},
         // The wait listens on the ASCII path: a binary request is not taken.
         {Device(BuildPageRequest(1, 0, 1)),
          {},
          "Wait, DSP/ARM is being programmed.",
          {},
          {TIMER_DSP_WAIT}},
         {Wait(2000), {}, "Wait, DSP/ARM is being programmed...", {}, {TIMER_DSP_WAIT}},
         {DeviceAscii(BuildStatusReport(1, kV2Report)),
          {},
          "Successful",
          {kV2Versions},
          {},
          {"close", "end Programming Success " + kV2Versions}},
     }},
};

class ProgrammingScript : public ::testing::TestWithParam<Script> {};

TEST_P(ProgrammingScript, EachStepSendsShowsAndLogsItsPart) {
  RunRig rig;
  RecordingSink& sink = rig.sink;
  const std::vector<Step>& steps = GetParam().steps;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    const size_t sent = sink.sent.size(), logs = sink.logs.size(), events = sink.events.size();
    switch (step.in.kind) {
      case Input::Start:
        rig.Start(step.in.request);
        break;
      case Input::Status:
        rig.run.StartStatusQuery(step.in.request.address);
        break;
      case Input::Device:
        rig.Reply(step.in.frame);
        break;
      case Input::DeviceAscii:
        rig.ReplyAscii(step.in.frame);
        break;
      case Input::Wait:
        rig.timers.Advance(step.in.ms);
        break;
    }

    std::vector<std::string> labels;
    for (size_t f = sent; f < sink.sent.size(); ++f) labels.push_back(Label(sink.sent[f]));
    EXPECT_EQ(labels, step.sent);
    EXPECT_EQ(sink.status, step.status);
    EXPECT_EQ(rig.run.Status(), step.status);
    EXPECT_EQ(std::vector<std::string>(sink.logs.begin() + static_cast<std::ptrdiff_t>(logs),
                                       sink.logs.end()),
              step.logs);
    EXPECT_EQ(rig.timers.Running(), step.timers);
    EXPECT_EQ(std::vector<std::string>(sink.events.begin() + static_cast<std::ptrdiff_t>(events),
                                       sink.events.end()),
              step.events);
    if (step.slot != 0) {
      const std::vector<uint8_t>& image = FirmwareSet::Builtin().Find(step.slot)->bytes;
      for (size_t f = sent; f < sink.sent.size(); ++f) {
        const SentFrame& frame = sink.sent[f];
        const auto base = static_cast<std::ptrdiff_t>(frame.page() * 128 + frame.content[8] * 64);
        EXPECT_EQ(frame.data(),
                  std::vector<uint8_t>(image.begin() + base, image.begin() + base + 64));
      }
    }
  }
  EXPECT_TRUE(sink.alerts.empty());
}

INSTANTIATE_TEST_SUITE_P(Scripts, ProgrammingScript, ::testing::ValuesIn(kScripts),
                         [](const auto& info) { return std::string(info.param.name); });

// A line that refuses frames: the search stops at once and the user is told;
// a refused page answer leaves the page timer to end its stage.
TEST(ProgrammingScriptLine, RefusedFramesStopTheSearchAndAlert) {
  RunRig rig;
  rig.sink.sendResult = -19;
  rig.Start({"", 1, Target::Automatic});
  EXPECT_EQ(rig.sink.sent.size(), 1u);
  EXPECT_TRUE(rig.timers.Running().empty());
  EXPECT_EQ(rig.sink.alerts, std::vector<std::string>{"Invalid product selected!"});

  rig.Reply(BuildPageRequest(1, 0, 0));
  EXPECT_EQ(rig.timers.Running(), std::vector<unsigned>{TIMER_PAGE});
  EXPECT_EQ(rig.sink.alerts.size(), 2u);
  rig.timers.Advance(150 * 25);
  EXPECT_EQ(rig.sink.status, "Error...");
  EXPECT_EQ(rig.sink.logs.back(), "AVR programming failed!");
  EXPECT_TRUE(rig.timers.Running().empty());
}

// A device that never hears the end marker keeps asking: each request is
// a resend of the run's budget, and the run fails once it is spent, never
// a success.
TEST(ProgrammingScriptEnd, EndPageAskedUntilTheBudgetIsSpentFailsTheRun) {
  for (const bool autoUpdate : {false, true}) {
    SCOPED_TRACE(autoUpdate ? "Automatic Update" : "ATmega only");
    RunRig rig;
    rig.Start({"", 1, autoUpdate ? Target::Automatic : Target::Atmega});
    rig.Reply(BuildModeReply(1, kGen1));
    rig.Reply(BuildPageRequest(1, 224, 0));
    int markers = 1;
    for (int ask = 0; ask < 30 && rig.run.Active(); ++ask) {
      rig.timers.Advance(300);
      const size_t sent = rig.sink.sent.size();
      rig.Reply(BuildPageRequest(1, 224, 0));
      if (rig.sink.sent.size() > sent && rig.Last().IsPage()) ++markers;
    }
    EXPECT_FALSE(rig.run.Active());
    EXPECT_EQ(markers, 25);  // the first and 24 resends: the limit of 25 tries
    EXPECT_EQ(rig.run.Facts().resends, 24);
    ASSERT_EQ(rig.sink.ends.size(), 1u);
    EXPECT_EQ(rig.sink.ends[0].outcome, RunOutcome::Failure);
    EXPECT_EQ(rig.sink.ends[0].text, "AVR programming failed!");
    EXPECT_EQ(rig.sink.status, "Error...");
    EXPECT_TRUE(rig.timers.Running().empty());
    EXPECT_EQ(std::count(rig.sink.logs.begin(), rig.sink.logs.end(),
                         "ATMega has programmed. Successful."),
              0);
  }
}

}  // namespace
