// The run without a line: scripts of device frames and timer expiries, each
// step with the frames the run sends, the status it shows, the log entries
// and events it adds and the timers left running.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "RunRig.h"
#include "firmware/Firmware.h"
#include "programming/RunText.h"
#include "programming/Timers.h"

namespace {

struct Input {
  enum Kind { Start, Status, Device, DeviceAscii, DeviceBytes, Wait } kind;
  ProgramRequest request{};
  LinkFrame frame{};
  int64_t ms = 0;
  std::vector<uint8_t> bytes = {};
};

Input StartRun(int address, bool autoUpdate, int target) {
  const Target chosen =
      autoUpdate ? Target::Automatic : (target != 0 ? Target::DspArm : Target::Atmega);
  return {Input::Start, {"", address, chosen}};
}
Input StatusQuery(int address) { return {Input::Status, {"", address}}; }
Input Device(const LinkFrame& frame) { return {Input::Device, {}, frame}; }
Input DeviceAscii(const LinkFrame& frame) { return {Input::DeviceAscii, {}, frame}; }
Input DeviceBytes(std::vector<uint8_t> bytes) {
  return {Input::DeviceBytes, {}, {}, 0, std::move(bytes)};
}
Input Wait(int64_t ms) { return {Input::Wait, {}, {}, ms}; }

// A frame cut short of what its layout needs.
LinkFrame Shortened(LinkFrame frame, uint8_t length) {
  frame.length = length;
  return frame;
}
LinkFrame OfType(LinkFrame frame, uint8_t type) {
  frame.type = type;
  return frame;
}

struct Step {
  Input in;
  std::vector<std::string> sent;  // frames the step sent, in order (see Label)
  std::string status;             // the status line after it
  std::vector<std::string> logs = {};
  std::vector<unsigned> timers = {};     // running after it, in id order
  std::vector<std::string> events = {};  // see RecordingSink::events
  int slot = 0;                          // non-zero: page answers carry this image's bytes
  std::optional<bool> ascii = {};        // set: the run listens on the ASCII path after it
  std::optional<RunPhase> phase = {};    // set: where the run stands after it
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

std::vector<std::string> Repeat(const std::string& text, size_t count) {
  return std::vector<std::string>(count, text);
}
std::vector<std::string> Then(std::vector<std::string> first,
                              const std::vector<std::string>& more) {
  first.insert(first.end(), more.begin(), more.end());
  return first;
}

// The device asks for every page of a stage in order, both halves, then for
// the page past the image's end.
void PageThrough(std::vector<Step>& steps, int slot, int pages, Step end) {
  for (int page = 0; page < pages; ++page)
    for (uint8_t half = 0; half < 2; ++half)
      steps.push_back({Device(BuildPageRequest(1, static_cast<uint16_t>(page), half)),
                       {"page " + std::to_string(page) + "." + std::to_string(half) + ">1"},
                       "Programming address " + std::to_string(page * 128),
                       {},
                       {TIMER_PAGE},
                       {"progress " + std::to_string(page + half) + "/" + std::to_string(pages)},
                       slot});
  end.in = Device(BuildPageRequest(1, static_cast<uint16_t>(pages), 0));
  steps.push_back(std::move(end));
}

struct Generation {
  const char* identity;
  int atmegaSlot, secondSlot;
  const char *atmegaLog, *secondLog;
  int atmegaPages, secondPages;
  StatusReport report;
  const char* versions;
};

// An Automatic Update of a whole device: each image to its own end, the
// pause, the second stage's wait, the report.
std::vector<Step> AutomaticUpdate(const Generation& g) {
  std::vector<Step> steps = {
      {StartRun(1, true, 0), {"search>1"}, kSearching, {}, {TIMER_SEARCH}, {"stage 0"}},
      {Device(BuildModeReply(1, g.identity)),
       {"ack>1"},
       "Sending ACK 0",
       {g.atmegaLog},
       {TIMER_MODE},
       {"address 1"}},
  };
  const std::string pages = "/" + std::to_string(g.atmegaPages);
  PageThrough(steps, g.atmegaSlot, g.atmegaPages,
              {{},
               {"page end.0>1"},
               "ATMega has programmed.  Wait!",
               {"ATMega has programmed.  Wait!"},
               {TIMER_STAGE2},
               {"progress " + std::to_string(g.atmegaPages) + pages}});
  steps.push_back({Wait(5000),
                   {"search>1"},
                   "ATMega has programmed.  Wait->",
                   {},
                   {TIMER_SEARCH},
                   {"stage 1"}});
  steps.push_back({Device(BuildModeReply(1, g.identity)),
                   {"mode>1"},
                   "Sending programming mode 0",
                   {g.secondLog},
                   {TIMER_MODE},
                   {"address 1"}});
  const std::string second = std::to_string(g.secondPages);
  PageThrough(steps, g.secondSlot, g.secondPages,
              {{},
               {"page end.0>1"},
               "Wait, DSP/ARM is being programmed.",
               {"Wait, DSP/ARM is being programmed."},
               {TIMER_DSP_WAIT},
               {"progress " + second + "/" + second},
               0,
               true});
  steps.push_back(
      {Wait(2000), {}, "Wait, DSP/ARM is being programmed...", {}, {TIMER_DSP_WAIT}, {}, 0, true});
  const std::string versions = std::string(g.versions) + "\r\nSuccessful.";
  steps.push_back({DeviceAscii(BuildStatusReport(1, g.report)),
                   {},
                   "Successful",
                   {AsLogLines(versions)},
                   {},
                   {"close", "end Programming Success " + versions},
                   0,
                   false});
  return steps;
}

// Five handshake messages numbered 0 to 4, 100 ms apart; then the stage fails.
std::vector<Step> HandshakeGivesUp(bool autoUpdate, int target, const std::string& label,
                                   const char* format, const char* deviceLog,
                                   const std::string& failure) {
  std::vector<Step> steps = {
      {StartRun(1, autoUpdate, target),
       {"search>1"},
       kSearching,
       {},
       {TIMER_SEARCH},
       {"stage " + std::to_string(target)}},
      {Device(BuildModeReply(1, kGen1)),
       {label},
       FormatText(format, 0),
       {deviceLog},
       {TIMER_MODE},
       {"address 1"}},
  };
  for (int n = 1; n < 5; ++n)
    steps.push_back({Wait(100), {label}, FormatText(format, n), {}, {TIMER_MODE}});
  steps.push_back(
      {Wait(100), {}, "Error...", {failure}, {}, {"close", "end Programming Failure " + failure}});
  return steps;
}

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
         {StartRun(1, true, 0),
          {"search>1"},
          kSearching,
          {},
          {TIMER_SEARCH},
          {"stage 0"},
          0,
          {},
          RunPhase::Searching},
         {Device(BuildModeReply(1, kGen1)),
          {"ack>1"},
          "Sending ACK 0",
          {"QX4400: ATMega"},
          {TIMER_MODE},
          {"address 1"},
          0,
          {},
          RunPhase::Handshake},
         {Device(BuildPageRequest(1, 224, 0)),
          {"page end.0>1"},
          "ATMega has programmed.  Wait!",
          {"ATMega has programmed.  Wait!"},
          {TIMER_STAGE2},
          {"progress 224/224"},
          0,
          {},
          RunPhase::EndConfirm},
         {Wait(300), {}, "ATMega has programmed.  Wait!", {}, {TIMER_STAGE2}},
         {Device(BuildPageRequest(1, 224, 0)),
          {"page end.0>1"},
          "ATMega has programmed.  Wait!",
          {},
          {TIMER_STAGE2},
          {},
          0,
          {},
          RunPhase::EndConfirm},
         {Wait(4999), {}, "ATMega has programmed.  Wait!", {}, {TIMER_STAGE2}},
         {Wait(1),
          {"search>1"},
          "ATMega has programmed.  Wait->",
          {},
          {TIMER_SEARCH},
          {"stage 1"},
          0,
          {},
          RunPhase::Searching},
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
          {"\nRequesting System Parameters."},
          {TIMER_STATUS},
          {},
          0,
          true},
         // The report in its detailed wording; the line shows it on one row.
         {DeviceAscii(BuildStatusReport(1, kV1Report)),
          {},
          "ATMega version 1.5.7; DSP/ARM version 2.4.c;  Voltage=3100  Tuning=42",
          {AsLogLines(kV1Detail)},
          {},
          {"close", "end StatusQuery Success " + kV1Detail},
          0,
          false},
     }},
    // The input/output report is logged and leaves the status line.
    {"StatusQueryInputOutputReport",
     {
         {StatusQuery(1),
          {"::01F80C52;"},
          "\r\nRequesting System Parameters.",
          {"\nRequesting System Parameters."},
          {TIMER_STATUS}},
         {DeviceAscii(BuildIoReport(1, 0x31)),
          {},
          "\r\nRequesting System Parameters.",
          {"In 1 = 1,  In 2 = 1,   Out 1 = 1,   Out 2 = 0"},
          {},
          {"close", "end StatusQuery Success In 1 = 1,  In 2 = 1,   Out 1 = 1,   Out 2 = 0"}},
     }},
    // A frame of another type closes the port but ends nothing; the time-out
    // says so and leaves the ASCII path on.
    {"StatusQueryOtherFrameThenTimeOut",
     {
         {StatusQuery(1),
          {"::01F80C52;"},
          "\r\nRequesting System Parameters.",
          {"\nRequesting System Parameters."},
          {TIMER_STATUS}},
         {DeviceAscii(OfType(BuildIoReport(1, 0), 0x0E)),
          {},
          "\r\nRequesting System Parameters.",
          {},
          {TIMER_STATUS},
          {"close"}},
         {Wait(3999), {}, "\r\nRequesting System Parameters.", {}, {TIMER_STATUS}},
         {Wait(1),
          {},
          "Error...",
          {"No answer!"},
          {},
          {"close", "end StatusQuery Failure No answer!"},
          0,
          true},
     }},
    {"StatusQueryUnanswered",
     {
         {StatusQuery(9),
          {"::09F80C5A;"},
          "\r\nRequesting System Parameters.",
          {"\nRequesting System Parameters."},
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
          {AsLogLines(kV2Versions)},
          {},
          {"close", "end Programming Success " + kV2Versions}},
     }},
    {"NoDeviceGivesUpAfter102Searches",
     {
         {StartRun(1, true, 0), {"search>1"}, kSearching, {}, {TIMER_SEARCH}, {"stage 0"}},
         {Wait(140), Repeat("search>1", 2), "Searching for device--->", {}, {TIMER_SEARCH}},
         {Wait(6930),
          Repeat("search>1", 99),
          "Searching for device" + std::string(102, '-') + ">",
          {},
          {TIMER_SEARCH}},
         {Wait(70),
          {},
          "Error...",
          {"No device found."},
          {},
          {"close", "end Programming Failure No device found."}},
     }},
    {"AtmegaHandshakeGivesUp", HandshakeGivesUp(true, 0, "ack>1", "Sending ACK %d",
                                                "QX4400: ATMega", "AVR programming failed!")},
    {"DspArmHandshakeGivesUp", HandshakeGivesUp(false, 1, "mode>1", "Sending programming mode %d",
                                                "QX4400: DSP", "DSP/ARM programming failed!")},
    {"AutomaticUpdateFirstGeneration",
     AutomaticUpdate({kGen1, IMAGE_ATMEGA_V1, IMAGE_DSP_V1, "QX4400: ATMega", "QX4400: DSP", 224,
                      384, kV1Report, "ATMega version 1.5.7;\r\nDSP/ARM version 2.4.c;"})},
    {"AutomaticUpdateSecondGeneration",
     AutomaticUpdate({kGen2, IMAGE_ATMEGA_V2, IMAGE_ARM_V2, "QX4400 V2: ATMega", "QX4400 V2: ARM",
                      224, 232, kV2Report, "ATMega version 2.0.1;\r\nDSP/ARM version 2.0.5;"})},
    // The address is shown on a page's first half only.
    {"ProgrammingAddressOnTheFirstHalf",
     {
         {StartRun(1, true, 0), {"search>1"}, kSearching, {}, {TIMER_SEARCH}, {"stage 0"}},
         {Device(BuildModeReply(1, kGen1)),
          {"ack>1"},
          "Sending ACK 0",
          {"QX4400: ATMega"},
          {TIMER_MODE},
          {"address 1"}},
         {Device(BuildPageRequest(1, 3, 0)),
          {"page 3.0>1"},
          "Programming address 384",
          {},
          {TIMER_PAGE},
          {"progress 3/224"},
          IMAGE_ATMEGA_V1},
         {Device(BuildPageRequest(1, 5, 1)),
          {"page 5.1>1"},
          "Programming address 384",
          {},
          {TIMER_PAGE},
          {"progress 6/224"},
          IMAGE_ATMEGA_V1},
         {Device(BuildPageRequest(1, 5, 0)),
          {"page 5.0>1"},
          "Programming address 640",
          {},
          {TIMER_PAGE},
          {"progress 5/224"},
          IMAGE_ATMEGA_V1},
     }},
    // Handshake and page resends share one budget of 25 tries.
    {"HandshakeAndPageResendsShareOneBudget",
     {
         {StartRun(1, true, 0), {"search>1"}, kSearching, {}, {TIMER_SEARCH}, {"stage 0"}},
         {Device(BuildModeReply(1, kGen1)),
          {"ack>1"},
          "Sending ACK 0",
          {"QX4400: ATMega"},
          {TIMER_MODE},
          {"address 1"}},
         {Wait(200), Repeat("ack>1", 2), "Sending ACK 2", {}, {TIMER_MODE}},
         {Device(BuildPageRequest(1, 0, 0)),
          {"page 0.0>1"},
          "Programming address 0",
          {},
          {TIMER_PAGE},
          {"progress 0/224"},
          IMAGE_ATMEGA_V1},
         {Wait(150 * 30),
          Repeat("page 0.0>1", 25 - 2 - 1),
          "Error...",
          {"AVR programming failed!"},
          {},
          Then(Repeat("progress 0/224", 25 - 2 - 1),
               {"close", "end Programming Failure AVR programming failed!"}),
          IMAGE_ATMEGA_V1},
     }},
    // The DSP wait lasts 60 s less what paging used (three resends here).
    {"DspWaitShortenedByThePagingResends",
     {
         {StartRun(1, false, 1), {"search>1"}, kSearching, {}, {TIMER_SEARCH}, {"stage 1"}},
         {Device(BuildModeReply(1, kGen1)),
          {"mode>1"},
          "Sending programming mode 0",
          {"QX4400: DSP"},
          {TIMER_MODE},
          {"address 1"}},
         {Device(BuildPageRequest(1, 0, 0)),
          {"page 0.0>1"},
          "Programming address 0",
          {},
          {TIMER_PAGE},
          {"progress 0/384"},
          IMAGE_DSP_V1},
         {Wait(3 * 150),
          Repeat("page 0.0>1", 3),
          "Programming address 0",
          {},
          {TIMER_PAGE},
          Repeat("progress 0/384", 3),
          IMAGE_DSP_V1},
         {Device(BuildPageRequest(1, 384, 0)),
          {"page end.0>1"},
          "Wait, DSP/ARM is being programmed.",
          {"Wait, DSP/ARM is being programmed."},
          {TIMER_DSP_WAIT},
          {"progress 384/384"},
          0,
          true},
         {Wait(56 * 1000),
          {},
          "Wait, DSP/ARM is being programmed." + std::string(56, '.'),
          {},
          {TIMER_DSP_WAIT}},
         {Wait(1000),
          {},
          "Error...",
          {"DSP programming failed!"},
          {},
          {"close", "end Programming Failure DSP programming failed!"},
          0,
          false},
     }},
    {"ModeRequestWhileSearchingIsAnsweredWithASearch",
     {
         {StartRun(1, true, 0), {"search>1"}, kSearching, {}, {TIMER_SEARCH}, {"stage 0"}},
         {Device(BuildModeRequest(1)),
          {"search>1"},
          "Receiving program mode request->",
          {"Receiving program mode request."},
          {TIMER_SEARCH}},
     }},
    // Answered, and the search goes on beside the page timer. Before a device
    // has named itself the run pages the default (DSP) image.
    {"PageRequestWhileSearching",
     {
         {StartRun(1, true, 0), {"search>1"}, kSearching, {}, {TIMER_SEARCH}, {"stage 0"}},
         {Device(BuildPageRequest(1, 0, 0)),
          {"page 0.0>1"},
          "Programming address 0",
          {},
          {TIMER_SEARCH, TIMER_PAGE},
          {"progress 0/384"}},
     }},
    {"RepliesTooShortForTheirLayoutAreNotActedOn",
     {
         {StartRun(1, true, 0), {"search>1"}, kSearching, {}, {TIMER_SEARCH}, {"stage 0"}},
         {Device(Shortened(BuildPageRequest(1, 5, 1), 3)), {}, kSearching, {}, {TIMER_SEARCH}},
         {Device(Shortened(BuildModeReply(1, kGen1), 1)), {}, kSearching, {}, {TIMER_SEARCH}},
     }},
    // A second end byte takes the same request again.
    {"SecondEndByteRepeatsTheRequest",
     {
         {StartRun(1, true, 0), {"search>1"}, kSearching, {}, {TIMER_SEARCH}, {"stage 0"}},
         {Device(BuildPageRequest(1, 2, 0)),
          {"page 2.0>1"},
          "Programming address 256",
          {},
          {TIMER_SEARCH, TIMER_PAGE},
          {"progress 2/384"}},
         {DeviceBytes({FRAME_END}),
          {"page 2.0>1"},
          "Programming address 256",
          {},
          {TIMER_SEARCH, TIMER_PAGE},
          {"progress 2/384"}},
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
      case Input::DeviceBytes:
        rig.run.OnBytes(step.in.bytes.data(), step.in.bytes.size());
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
    if (step.ascii) {
      EXPECT_EQ(rig.run.AsciiMode(), *step.ascii);
    }
    if (step.phase) {
      EXPECT_EQ(rig.run.Phase(), *step.phase);
    }
    if (step.slot != 0) {
      // The image's bytes, and 0xFF past its own length.
      const DecodedImage& image = *FirmwareSet::Builtin().Find(step.slot);
      for (size_t f = sent; f < sink.sent.size(); ++f) {
        const SentFrame& frame = sink.sent[f];
        const int base = frame.page() * 128 + frame.content[8] * 64;
        std::vector<uint8_t> expected(64, 0xFF);
        for (int i = 0; i < 64 && base + i < image.length; ++i)
          expected[static_cast<size_t>(i)] = image.bytes[static_cast<size_t>(base + i)];
        EXPECT_EQ(frame.data(), expected);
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
