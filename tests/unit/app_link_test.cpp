// The dialog on a link of the test's own: what it queues, what a refused send
// or open does, and received bytes in the chunks a line hands over.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "FakeLink.h"
#include "FakeView.h"
#include "RealLine.h"
#include "app/VelProgrammerDlg.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareSet.h"
#include "programming/Timers.h"
#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"
#include "protocol_bytes.h"

namespace {

class DialogLink : public testing::Test {
 public:
  // `ports` maps COM1; by default to nothing, since the fake link needs no
  // device (and a real one would make a test build ask before programming).
  explicit DialogLink(PortMap ports = {"", false}, const FirmwareSet* firmware = nullptr) {
    DialogSetup setup;
    setup.ports = std::move(ports);
    setup.firmware = firmware;
    setup.link = MakeFakeLink(link);
    setup.listPortsAtStart = false;
    dlg = std::make_unique<CVelProgrammerDlg>(view, timers, ui, std::move(setup));
    dlg->Session().AddListener(view);  // as the window listens beside its dialog
    timers.onFire = [this](unsigned id) { dlg->OnTimer(id); };
    dlg->OnInitDialog();
    view.items = {"COM1"};
    view.curSel = 0;
    dlg->OnPortSelChange();
  }

  void Reply(const LinkFrame& frame) {
    uint8_t bytes[MAX_BINARY_FRAME];
    dlg->Session().OnBytes(bytes, EncodeBinaryFrame(frame, bytes));
  }
  void ReplyAscii(const LinkFrame& frame) {
    char text[MAX_ASCII_FRAME];
    const size_t n = EncodeAsciiFrame(frame, text);
    dlg->Session().OnBytes(reinterpret_cast<const uint8_t*>(text), n);
  }

  LinkRecord link;
  FakeView view;
  VirtualTimers timers;
  ManualUiThread ui;
  std::unique_ptr<CVelProgrammerDlg> dlg;
};

TEST_F(DialogLink, FailedSendStopsTheSearchAndShowsTheBox) {
  // Prefixed: the search itself is refused.
  link.queueResult = SERIAL_NEVER_OPENED;
  dlg->OnBnClickedStart();
  EXPECT_EQ(link.opened, std::vector<std::string>{"COM1"});
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_TRUE(link.sent[0].IsSearch());
  EXPECT_FALSE(timers.IsRunning(TIMER_SEARCH));
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxes[0].text, "Invalid product selected!");
  EXPECT_EQ(view.boxes[0].caption, "QX4400 Program Loader");
  EXPECT_EQ(view.boxes[0].icon, MsgIcon::Error);

  // Plain: a page answer is refused while the search runs; the page timer
  // goes on, the search stops.
  view.boxes.clear();
  link.queueResult = 0;
  dlg->OnBnClickedStart();
  ASSERT_TRUE(timers.IsRunning(TIMER_SEARCH));
  link.queueResult = SERIAL_NEVER_OPENED;
  Reply(BuildPageRequest(1, 0, 0));
  EXPECT_TRUE(link.sent.back().IsPage());
  EXPECT_FALSE(timers.IsRunning(TIMER_SEARCH));
  EXPECT_TRUE(timers.IsRunning(TIMER_PAGE));
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxes[0].text, "Invalid product selected!");
  EXPECT_EQ(view.boxes[0].icon, MsgIcon::Error);
}

TEST_F(DialogLink, FramesGoToTheAddressShown) {
  view.address = "10";
  dlg->OnEnKillfocusAddress();
  dlg->OnBnClickedStatus();
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].raw, Text("::0AF80C62;"));

  // Start may cut a query short; the open port serves it: no second opening.
  dlg->OnBnClickedStart();
  ASSERT_EQ(link.sent.size(), 2u);
  EXPECT_EQ(link.sent[1].raw, Text(":0aF85074;") + Hex("C0 0A F8 50 01 00 01 54 C1"));
  EXPECT_EQ(link.opened.size(), 1u);
}

TEST_F(DialogLink, AReplySplitAcrossChunksIsTakenOnce) {
  dlg->OnBnClickedStart();
  uint8_t bytes[MAX_BINARY_FRAME];
  const size_t n = EncodeBinaryFrame(BuildModeReply(1, "ATMega32  VANTO"), bytes);
  for (size_t cut = 1; cut < n; cut += 3) {
    SCOPED_TRACE(cut);
    link.sent.clear();
    dlg->Session().OnBytes(bytes, cut);
    EXPECT_TRUE(link.sent.empty());
    dlg->Session().OnBytes(bytes + cut, n - cut);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_TRUE(link.sent[0].IsAck());
  }
  // Byte by byte, the same.
  link.sent.clear();
  for (size_t i = 0; i < n; ++i) dlg->Session().OnBytes(bytes + i, 1);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_TRUE(link.sent[0].IsAck());
}

TEST_F(DialogLink, APortThatWillNotOpenIsTriedTenTimesThenReported) {
  link.openResult = {SERIAL_OPEN_FAILED, 2, "COM1: No such file or directory", "", ""};
  dlg->OnBnClickedStart();
  EXPECT_EQ(link.opened.size(), 10u);
  EXPECT_TRUE(link.sent.empty());
  // The port doctor's verdict follows, on one line.
  const size_t at = view.log.rfind("\r\nCOM1 not available!\r\n");
  ASSERT_NE(at, std::string::npos) << view.log;
  const std::string verdict = view.log.substr(at + 23);
  EXPECT_TRUE(verdict.starts_with("COM1 maps to no device; fix: ")) << verdict;
  EXPECT_EQ(verdict.find('\n'), std::string::npos);
  EXPECT_EQ(view.curSel, -1);
  EXPECT_TRUE(timers.Running().empty());
  ASSERT_EQ(view.ends.size(), 1u);
  EXPECT_EQ(view.ends[0].kind, RunKind::Programming);
  EXPECT_EQ(view.ends[0].outcome, RunOutcome::PortUnavailable);
  EXPECT_EQ(view.ends[0].text, "COM1 not available!");
}

// A configuration step that failed is shown once, as the line reported it,
// and the run goes on over the line that did open.
// Another port chosen while one is open: Start goes to the port now chosen,
// never to the line still open on the one before.
TEST_F(DialogLink, StartAfterChoosingAnotherPortOpensThatPort) {
  dlg->OnBnClickedStart();
  view.items = {"COM1", "COM2"};
  view.curSel = 1;
  dlg->OnPortSelChange();
  link.sent.clear();
  dlg->OnBnClickedStart();
  EXPECT_EQ(link.opened, (std::vector<std::string>{"COM1", "COM2"}));
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_TRUE(link.sent[0].IsSearch());
  EXPECT_EQ(dlg->m_strPortName, "COM2");
}

TEST_F(DialogLink, AConfigurationWarningIsShownAndTheRunGoesOn) {
  const std::string warning =
      "WARNING:  SetCommState() Failed with the following error: \nInvalid argument\nPort: 1\n";
  link.openResult = {0, 0, "", "SetCommState()", warning};
  dlg->OnBnClickedStart();
  EXPECT_EQ(link.opened.size(), 1u);
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxes[0].text, warning);
  EXPECT_EQ(view.boxes[0].caption, "Application Error");
  EXPECT_EQ(view.boxes[0].icon, MsgIcon::Error);
  EXPECT_FALSE(link.sent.empty());
  EXPECT_TRUE(view.ends.empty());
}

const char* const kGen1 = "ATMega32  VANTO";

// --- a programming run and the window's settings ---------------------------

struct RunEnding {
  const char* name;
  bool autoUpdate;
  std::function<void(DialogLink&)> end;
};
void PrintTo(const RunEnding& c, std::ostream* os) { *os << c.name; }

class RunLock : public DialogLink, public ::testing::WithParamInterface<RunEnding> {};

// Nothing in the window may break a running programming run: Status, the
// address and Automatic Update are off and the radios too until it ends, in
// whatever way; then each is as it was.
TEST_P(RunLock, SettingsAreOffUntilTheRunEnds) {
  const RunEnding& c = GetParam();
  view.autoUpdate = c.autoUpdate ? 1 : 0;
  dlg->OnBnClickedAutoUpdate();
  ASSERT_EQ(view.radiosEnabled, !c.autoUpdate);
  dlg->OnBnClickedStart();
  EXPECT_FALSE(view.runSettingsEnabled);
  EXPECT_FALSE(view.radiosEnabled);

  // A Status click that still comes (a queued event) is ignored.
  const auto timers_ = timers.Running();
  const size_t sent = link.sent.size();
  dlg->OnBnClickedStatus();
  EXPECT_EQ(link.sent.size(), sent);
  EXPECT_EQ(link.opened.size(), 1u);
  EXPECT_EQ(timers.Running(), timers_);
  EXPECT_FALSE(dlg->Run().AsciiMode());

  c.end(*this);
  ASSERT_EQ(view.ends.size(), 1u);
  EXPECT_EQ(view.ends[0].kind, RunKind::Programming);
  EXPECT_TRUE(view.runSettingsEnabled);
  EXPECT_EQ(view.radiosEnabled, !c.autoUpdate);
  EXPECT_EQ(view.runSettingsHistory, (std::vector<bool>{false, true}));
}

const RunEnding kRunEndings[] = {
    {"NoDeviceFound", true, [](DialogLink& t) { t.timers.Advance(8000); }},
    {"RefusedIdentity", false,
     [](DialogLink& t) { t.Reply(BuildModeReply(7, "DSP28     VANTO")); }},
    {"PagesUnanswered", true,
     [](DialogLink& t) {
       t.Reply(BuildModeReply(1, kGen1));
       t.Reply(BuildPageRequest(1, 0, 0));
       t.timers.Advance(10'000);
     }},
    {"AtmegaAloneDone", false,
     [](DialogLink& t) {
       t.Reply(BuildModeReply(1, kGen1));
       t.Reply(BuildPageRequest(1, 224, 0));
       t.timers.Advance(kEndQuietMs);  // the device asks for nothing more
     }},
    {"HungUp", true, [](DialogLink& t) { t.dlg->Session().OnLineLost(EIO); }},
};
INSTANTIATE_TEST_SUITE_P(Endings, RunLock, ::testing::ValuesIn(kRunEndings),
                         [](const auto& info) { return std::string(info.param.name); });

// --- an unplugged device ---------------------------------------------------

struct HangupPhase {
  const char* name;
  RunKind kind;
  std::function<void(DialogLink&)> reach;  // from a fresh dialog
};
void PrintTo(const HangupPhase& c, std::ostream* os) { *os << c.name; }

class Hangup : public DialogLink, public ::testing::WithParamInterface<HangupPhase> {};

// A hang-up ends the run or query at once rather than when its timers run
// out: every timer stopped, the port closed, one line that names the port.
TEST_P(Hangup, EndsWhatRunsAtOnce) {
  const HangupPhase& c = GetParam();
  c.reach(*this);
  ASSERT_FALSE(timers.Running().empty());
  ASSERT_TRUE(link.open);

  dlg->Session().OnLineLost(EIO);
  EXPECT_TRUE(timers.Running().empty());
  EXPECT_FALSE(link.open);
  EXPECT_EQ(view.status, "Error...");
  EXPECT_TRUE(view.log.ends_with("\r\nCOM1: the device was disconnected.")) << view.log;
  ASSERT_EQ(view.ends.size(), 1u);
  EXPECT_EQ(view.ends[0].kind, c.kind);
  EXPECT_EQ(view.ends[0].outcome, RunOutcome::Failure);
  EXPECT_EQ(view.ends[0].text, "COM1: the device was disconnected.");

  // Nothing of the run is left to send or to fail a second time.
  const std::string log = view.log;
  const size_t sent = link.sent.size();
  timers.Advance(70'000);
  dlg->Session().OnLineLost(EIO);
  EXPECT_EQ(view.log, log);
  EXPECT_EQ(link.sent.size(), sent);
  EXPECT_EQ(view.ends.size(), 1u);
}

const HangupPhase kHangupPhases[] = {
    {"Searching", RunKind::Programming, [](DialogLink& t) { t.dlg->OnBnClickedStart(); }},
    {"Paging", RunKind::Programming,
     [](DialogLink& t) {
       t.dlg->OnBnClickedStart();
       t.Reply(BuildModeReply(1, kGen1));
       t.Reply(BuildPageRequest(1, 5, 0));
     }},
    {"Pause", RunKind::Programming,
     [](DialogLink& t) {
       t.dlg->OnBnClickedStart();
       t.Reply(BuildModeReply(1, kGen1));
       t.Reply(BuildPageRequest(1, 224, 0));
     }},
    {"DspWait", RunKind::Programming,
     [](DialogLink& t) {
       t.dlg->m_bAutoUpdate = 0;
       t.dlg->m_nTarget = 1;
       t.dlg->OnBnClickedStart();
       t.Reply(BuildModeReply(1, kGen1));
       t.Reply(BuildPageRequest(1, 384, 0));
       t.timers.Advance(3000);
     }},
    {"StatusQuery", RunKind::StatusQuery, [](DialogLink& t) { t.dlg->OnBnClickedStatus(); }},
};
INSTANTIATE_TEST_SUITE_P(Phases, Hangup, ::testing::ValuesIn(kHangupPhases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogLink, AHangUpWithNothingRunningSaysNothing) {
  dlg->OnBnClickedStatus();
  ReplyAscii(BuildStatusReport(1, {{1, 5, 7}, {2, 4}, 'c', 3100, 42}));
  ASSERT_EQ(view.ends.size(), 1u);
  const std::string log = view.log;
  dlg->Session().OnLineLost(EIO);
  EXPECT_EQ(view.log, log);
  EXPECT_EQ(view.ends.size(), 1u);
}

// --- stand-in firmware -----------------------------------------------------

class StandInLink : private RealLinePorts, public DialogLink {
 protected:
  explicit StandInLink(const FirmwareSet* firmware = nullptr)
      : DialogLink({dir, false}, firmware) {}
  const std::string& PortsDir() const { return dir; }
};

TEST_F(StandInLink, ProgrammingARealLineAsksFirstAndNoLeavesEverythingAsItWas) {
  if (!FirmwareSet::Builtin().StandIn()) GTEST_SKIP() << "built with the maker's firmware";
  const std::string log = view.log;
  dlg->OnBnClickedStart();
  ASSERT_EQ(view.questions.size(), 1u);
  EXPECT_NE(view.questions[0].text.find("stand-in firmware, for testing only"), std::string::npos);
  EXPECT_NE(view.questions[0].text.find("COM1 (" + PortsDir() + "/COM1) is not a simulated device"),
            std::string::npos)
      << view.questions[0].text;
  EXPECT_EQ(view.questions[0].caption, "QX4400 Program Loader");
  EXPECT_TRUE(link.opened.empty());
  EXPECT_TRUE(link.sent.empty());
  EXPECT_TRUE(timers.Running().empty());
  EXPECT_TRUE(view.ends.empty());
  EXPECT_TRUE(view.runSettingsHistory.empty());
  EXPECT_EQ(view.log, log);

  view.answerYes = true;
  dlg->OnBnClickedStart();
  EXPECT_EQ(view.questions.size(), 2u);
  EXPECT_EQ(link.opened, std::vector<std::string>{"COM1"});
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_TRUE(link.sent[0].IsSearch());
  EXPECT_TRUE(timers.IsRunning(TIMER_SEARCH));
}

TEST_F(StandInLink, StatusNeverAsks) {
  dlg->OnBnClickedStatus();
  EXPECT_TRUE(view.questions.empty());
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].raw, Text("::01F80C52;"));
}

// The same images built from the maker's texts: no question.
const FirmwareSet& MakersFirmware() {
  static const FirmwareSet set(FirmwareSet::Builtin().Images());
  return set;
}

class MakersFirmwareLink : public StandInLink {
 protected:
  MakersFirmwareLink() : StandInLink(&MakersFirmware()) {}
};

TEST_F(MakersFirmwareLink, ProgramsWithoutAsking) {
  ASSERT_FALSE(MakersFirmware().StandIn());
  EXPECT_EQ(view.log.find("stand-in"), std::string::npos);
  dlg->OnBnClickedStart();
  EXPECT_TRUE(view.questions.empty());
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_TRUE(link.sent[0].IsSearch());
}

}  // namespace
