// The port session on a link of the test's own and a virtual clock: opening
// attempts, stand-in consent, a hang-up in each phase, bytes in chunks, the
// settings lock, and listeners that come and go.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "FakeLink.h"
#include "FakeView.h"
#include "RealLine.h"
#include "programming/RunText.h"
#include "programming/Timers.h"
#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"
#include "session/PortSession.h"

namespace {

// The two spaces are part of the identity text. This one is accepted in the tests below, unlike
// the "DSP28     VANTO" of the RefusedIdentity ending.
const char* const kGen1 = "ATMega32  VANTO";

// Everything a session tells its front end, in order.
class RecordingObserver : public SessionObserver {
 public:
  struct End {
    RunKind kind;
    RunOutcome outcome;
    std::string text;
  };
  std::vector<std::string> logs;
  std::vector<std::string> messages;  // "caption: text"
  std::vector<End> ends;
  std::vector<bool> locks;
  std::vector<std::string> questions;
  bool answerYes = false;
  std::string status;

  void OnStatus(const std::string& text) override { status = text; }
  void OnLog(const std::string& text) override { logs.push_back(text); }
  void OnMessage(const std::string& text, Severity, const std::string& caption) override {
    messages.push_back(caption + ": " + text);
  }
  void OnEnd(RunKind kind, RunOutcome outcome, const std::string& text) override {
    ends.push_back({kind, outcome, text});
  }
  void OnSettingsLock(bool locked) override { locks.push_back(locked); }
  bool Confirm(const std::string& text) override {
    // Recorded before answering, so a test can count the questions whichever way they were
    // answered.
    questions.push_back(text);
    return answerYes;
  }
};

// The fixture stands in for everything around a session: the link, the front end, the clock and
// the UI thread. The members are public because the plain lambdas in the parameter tables below
// drive a test through a SessionTest reference.
class SessionTest : public ::testing::Test {
 public:
  explicit SessionTest(PortMap ports = {"", false}) { Make(std::move(ports)); }

  // Can be called again within a test to start over with a new session. It leaves link and front
  // as they are, so a test that counts from zero clears those itself.
  void Make(PortMap ports, bool allowStandIn = false) {
    // The old session goes before the new one is built, so two never share the same link record
    // and timers.
    session.reset();
    SessionSetup setup;
    setup.ports = std::move(ports);
    setup.link = MakeFakeLink(link);
    setup.allowStandIn = allowStandIn;
    session = std::make_unique<PortSession>(front, timers, ui, std::move(setup));
    // The lambda looks up session when a timer fires, so it reaches whichever session is current.
    timers.onFire = [this](unsigned id) { session->OnTimer(id); };
  }
  void Reply(const LinkFrame& frame) {
    // The encoder fills the buffer and returns the length used. Both happen while the arguments
    // are evaluated, so OnBytes sees the finished frame.
    uint8_t bytes[MAX_BINARY_FRAME];
    session->OnBytes(bytes, EncodeBinaryFrame(frame, bytes));
  }
  // The same as Reply for frames in the ASCII form, which the status report below uses.
  void ReplyAscii(const LinkFrame& frame) {
    char text[MAX_ASCII_FRAME];
    const size_t n = EncodeAsciiFrame(frame, text);
    session->OnBytes(reinterpret_cast<const uint8_t*>(text), n);
  }
  void Program() { session->Program({"COM1", 1, Target::Automatic}); }

  LinkRecord link;
  RecordingObserver front;
  VirtualTimers timers;
  ManualUiThread ui;
  // Declared last and therefore destroyed first, while the link, front end, timers and UI thread
  // it was given still exist.
  std::unique_ptr<PortSession> session;
};

// A port that will not open is tried ten times, then said once with the
// doctor's verdict on one line; a probe only ends, quietly.
TEST_F(SessionTest, APortThatWillNotOpenIsTriedTenTimesThenEndsEachKind) {
  struct Row {
    RunKind kind;
    std::function<bool(PortSession&)> start;
    bool logged;
  };
  const Row rows[] = {
      {RunKind::Programming, [](PortSession& s) { return s.Program({"COM1", 1, {}}); }, true},
      {RunKind::StatusQuery, [](PortSession& s) { return s.QueryStatus("COM1", 1); }, true},
      {RunKind::PresenceProbe, [](PortSession& s) { return s.Probe("COM1", 1); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    // Link and front are cleared for each row, or the ten openings and the single end would add up
    // across the three kinds.
    link = {};
    link.openResult = {SERIAL_OPEN_FAILED, 2, "COM1: No such file or directory", "", ""};
    front = {};
    Make({"", false});
    EXPECT_FALSE(row.start(*session));
    // All ten attempts have happened by the time the call returns: the test never advances the
    // virtual clock, and no timer is left running.
    EXPECT_EQ(link.opened.size(), 10u);
    EXPECT_TRUE(link.sent.empty());
    EXPECT_TRUE(timers.Running().empty());
    ASSERT_EQ(front.ends.size(), 1u);
    EXPECT_EQ(front.ends[0].kind, row.kind);
    EXPECT_EQ(front.ends[0].outcome, RunOutcome::PortUnavailable);
    // The probe gets this text in its end as well; what it leaves out is the log.
    EXPECT_EQ(front.ends[0].text, "COM1 not available!");
    EXPECT_EQ(session->LastOpen().error, 2);
    EXPECT_TRUE(front.locks.empty());  // nothing was locked
    if (!row.logged) {
      EXPECT_TRUE(front.logs.empty());
      continue;
    }
    ASSERT_EQ(front.logs.size(), 2u);
    EXPECT_EQ(front.logs[0], "COM1 not available!");
    EXPECT_TRUE(front.logs[1].starts_with("COM1 maps to no device; fix: ")) << front.logs[1];
    // A line break in the verdict would split one log entry into several.
    EXPECT_EQ(front.logs[1].find('\n'), std::string::npos);
  }
}

TEST_F(SessionTest, NoPortChosenIsSaidAndEndsWithoutOpening) {
  EXPECT_FALSE(session->Program({"", 1, {}}));
  EXPECT_TRUE(link.opened.empty());
  ASSERT_EQ(front.ends.size(), 1u);
  EXPECT_EQ(front.ends[0].text, kTextSelectPort);
  EXPECT_EQ(front.messages, std::vector<std::string>{std::string(kAppCaption) + ": " + kTextSelectPort});
}

TEST_F(SessionTest, AConfigurationWarningIsSaidOnceAndTheRunGoesOn) {
  // The first two fields are 0, so the port did open; only a configuring step failed, named in the
  // fourth field with its warning in the fifth. It must not be retried like a failed opening.
  link.openResult = {0, 0, "", "SetCommState()", "WARNING: SetCommState() failed\n"};
  EXPECT_TRUE(session->Program({"COM1", 1, {}}));
  EXPECT_EQ(link.opened.size(), 1u);
  EXPECT_EQ(front.messages,
            std::vector<std::string>{std::string(kLineWarningCaption) + ": WARNING: SetCommState() failed\n"});
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_TRUE(link.sent[0].IsSearch());
  EXPECT_TRUE(front.ends.empty());
}

// The open port serves the name it was opened for; another name opens anew.
TEST_F(SessionTest, ThePortOpenForANameServesItAndAnotherNameOpensAnew) {
  // The query is still waiting for its reply when programming starts, and the run takes over the
  // open port. The other way round is refused, as the settings lock test shows.
  session->QueryStatus("COM1", 1);
  session->Program({"COM1", 1, {}});
  EXPECT_EQ(link.opened, std::vector<std::string>{"COM1"});
  session->Stop();
  session->Program({"COM2", 1, {}});
  EXPECT_EQ(link.opened, (std::vector<std::string>{"COM1", "COM2"}));
}

TEST_F(SessionTest, AReplySplitAcrossChunksIsTakenOnce) {
  Program();
  uint8_t bytes[MAX_BINARY_FRAME];
  const size_t n = EncodeBinaryFrame(BuildModeReply(1, kGen1), bytes);
  // Splits the frame in two after 1, 4, 7 and so on bytes. As cut stays below n, neither part is
  // empty; the first must cause nothing and the second exactly one acknowledgement.
  for (size_t cut = 1; cut < n; cut += 3) {
    SCOPED_TRACE(cut);
    // Also drops the search frame that Program sent, so that only the answer to this reply is
    // counted.
    link.sent.clear();
    session->OnBytes(bytes, cut);
    EXPECT_TRUE(link.sent.empty());
    session->OnBytes(bytes + cut, n - cut);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_TRUE(link.sent[0].IsAck());
  }
  link.sent.clear();
  // The extreme case: each chunk is a single byte, and only the last one completes the frame.
  for (size_t i = 0; i < n; ++i) session->OnBytes(bytes + i, 1);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_TRUE(link.sent[0].IsAck());
}

// --- the settings lock -----------------------------------------------------

struct Ending {
  // The name becomes part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  Target target;
  std::function<void(SessionTest&)> end;
};

class SessionLock : public SessionTest, public ::testing::WithParamInterface<Ending> {};

// A programming run locks what it uses from its start to its end, however it
// ends; another firmware set waits until then.
TEST_P(SessionLock, TheSettingsAreLockedFromTheStartToTheEnd) {
  session->Program({"COM1", 1, GetParam().target});
  // Told once, and already when Program returns, before a device has answered.
  EXPECT_EQ(front.locks, std::vector<bool>{true});
  EXPECT_FALSE(session->SetFirmware(nullptr));
  // A query meanwhile would break the run: refused, nothing sent.
  const size_t sent = link.sent.size();
  EXPECT_FALSE(session->QueryStatus("COM1", 1));
  EXPECT_EQ(link.sent.size(), sent);

  GetParam().end(*this);
  ASSERT_EQ(front.ends.size(), 1u);
  EXPECT_EQ(front.ends[0].kind, RunKind::Programming);
  // Exactly one unlock follows, however the run ended. A second one would release a lock that a
  // later run may hold by then.
  EXPECT_EQ(front.locks, (std::vector<bool>{true, false}));
  EXPECT_TRUE(session->SetFirmware(nullptr));
}

// Each entry takes a run already started to its end by another route: time running out, a refused
// identity, the work being done, or the line going away.
const Ending kEndings[] = {
    {"NoDeviceFound", Target::Automatic, [](SessionTest& t) { t.timers.Advance(8000); }},
    {"RefusedIdentity", Target::Automatic, [](SessionTest& t) { t.Reply(BuildModeReply(7, "DSP28     VANTO")); }},
    {"AtmegaAloneDone", Target::Atmega,
     [](SessionTest& t) {
       // After the mode reply and the request for page 224 no further frame comes; the virtual
       // clock then moves on by kEndQuietMs.
       t.Reply(BuildModeReply(1, kGen1));
       t.Reply(BuildPageRequest(1, 224, 0));
       t.timers.Advance(kEndQuietMs);
     }},
    {"HungUp", Target::Automatic, [](SessionTest& t) { t.session->OnLineLost(EIO); }},
};
INSTANTIATE_TEST_SUITE_P(Endings, SessionLock, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a hang-up -------------------------------------------------------------

struct Phase {
  // The step in reach has to leave a timer running and the port open, which the test asserts
  // first; kind is what the end must then report.
  const char* name;
  RunKind kind;
  std::function<void(SessionTest&)> reach;
};

class SessionHangup : public SessionTest, public ::testing::WithParamInterface<Phase> {};

// Ends what runs at once, whatever its phase: timers stopped, the port
// closed, one end that names the port; a second hang-up says nothing.
TEST_P(SessionHangup, EndsWhatRunsAtOnce) {
  GetParam().reach(*this);
  // Without this, a phase that never started would satisfy the check for stopped timers below.
  ASSERT_FALSE(timers.Running().empty());
  ASSERT_TRUE(link.open);
  session->OnLineLost(EIO);
  EXPECT_TRUE(timers.Running().empty());
  EXPECT_FALSE(link.open);
  ASSERT_EQ(front.ends.size(), 1u);
  EXPECT_EQ(front.ends[0].kind, GetParam().kind);
  EXPECT_EQ(front.ends[0].outcome, RunOutcome::Failure);
  EXPECT_EQ(front.ends[0].text, "COM1: the device was disconnected.");
  ASSERT_FALSE(front.logs.empty());
  EXPECT_EQ(front.logs.back(), "COM1: the device was disconnected.");

  const size_t logs = front.logs.size(), sent = link.sent.size();
  // Moves 70 virtual seconds on, so a timer that outlived the hang-up would fire and show up as
  // another log entry, frame or end.
  timers.Advance(70'000);
  session->OnLineLost(EIO);
  EXPECT_EQ(front.logs.size(), logs);
  EXPECT_EQ(link.sent.size(), sent);
  EXPECT_EQ(front.ends.size(), 1u);
}

// Paging is reached only through an accepted mode reply, so the order of the replies matters. The
// request for page 5 leaves the run amid its pages, that for page 224 in the pause after them.
const Phase kPhases[] = {
    {"Searching", RunKind::Programming, [](SessionTest& t) { t.Program(); }},
    {"Paging", RunKind::Programming,
     [](SessionTest& t) {
       t.Program();
       t.Reply(BuildModeReply(1, kGen1));
       t.Reply(BuildPageRequest(1, 5, 0));
     }},
    {"Pause", RunKind::Programming,
     [](SessionTest& t) {
       t.Program();
       t.Reply(BuildModeReply(1, kGen1));
       t.Reply(BuildPageRequest(1, 224, 0));
     }},
    {"StatusQuery", RunKind::StatusQuery,
     [](SessionTest& t) { t.session->QueryStatus("COM1", 1); }},
    {"Probe", RunKind::PresenceProbe, [](SessionTest& t) { t.session->Probe("COM1", 1); }},
};
INSTANTIATE_TEST_SUITE_P(Phases, SessionHangup, ::testing::ValuesIn(kPhases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, AHangUpWithNothingRunningSaysNothing) {
  session->QueryStatus("COM1", 1);
  // The report answers the query and ends it, so the hang-up below finds the session idle.
  ReplyAscii(BuildStatusReport(1, {{1, 5, 7}, {2, 4}, 'c', 3100, 42}));
  ASSERT_EQ(front.ends.size(), 1u);
  const size_t logs = front.logs.size();
  // Compare the hang-up during a run: there it logs and ends, here there is nothing to end and the
  // counts must stay.
  session->OnLineLost(EIO);
  EXPECT_EQ(front.logs.size(), logs);
  EXPECT_EQ(front.ends.size(), 1u);
}

// --- listeners -------------------------------------------------------------

// Every listener hears each event; one removed hears no more; a question goes
// to the first (the front end) only.
TEST_F(SessionTest, ListenersHearEveryEventUntilRemovedAndOnlyTheFirstIsAsked) {
  // A second listener beside front, which the session got when it was built. It lives only as long
  // as this test, less long than the session, so its removal below also keeps the session from
  // calling it after it is gone.
  RecordingObserver feed;
  const auto token = session->AddListener(feed);
  Program();
  timers.Advance(8000);  // nobody answers
  ASSERT_EQ(feed.ends.size(), 1u);
  EXPECT_EQ(feed.ends[0].text, front.ends[0].text);
  EXPECT_EQ(feed.locks, front.locks);
  // The same entries in the same order as the front end got them.
  EXPECT_EQ(feed.logs, front.logs);

  session->RemoveListener(token);
  Program();
  timers.Advance(8000);
  // The second run proves the removal: front hears its end, feed stays at one.
  EXPECT_EQ(front.ends.size(), 2u);
  EXPECT_EQ(feed.ends.size(), 1u);
  EXPECT_TRUE(feed.questions.empty());
}

// --- stand-in firmware -----------------------------------------------------

class SessionStandIn : private RealLinePorts, public SessionTest {
 protected:
  // RealLinePorts is the first base and so is built first; dir is ready when it is passed to
  // SessionTest. Swapping the bases would hand over a string not yet constructed.
  SessionStandIn() : SessionTest({dir, false}) {}
  // The base is private, so the tests reach its directory through these two accessors.
  PortMap Ports() const { return {dir, false}; }
  const std::string& Dir() const { return dir; }
};

// The session's policy, one text: the front end is asked; No leaves the
// port alone, Yes programs; allowed, nobody is asked; a query never asks.
TEST_F(SessionStandIn, StandInFirmwareForARealLineIsTheFrontEndsToAllow) {
  if (!FirmwareSet::Builtin().StandIn()) GTEST_SKIP() << "built with the maker's firmware";
  const std::string warning = session->StandInWarning("COM1");
  EXPECT_EQ(warning, StandInWarningFor(FirmwareSet::Builtin(), "COM1", Ports()));
  EXPECT_NE(warning.find("COM1 (" + Dir() + "/COM1) is not a simulated device"), std::string::npos)
      << warning;

  EXPECT_FALSE(session->Program({"COM1", 1, {}}));
  EXPECT_EQ(front.questions, std::vector<std::string>{warning + "\n\n" + kTextStandInQuestion});
  EXPECT_TRUE(link.opened.empty());
  // A No is not a failed run: Program returns false, but there is no end event and no lock,
  // because nothing began.
  EXPECT_TRUE(front.ends.empty());
  EXPECT_TRUE(front.locks.empty());

  front.answerYes = true;
  EXPECT_TRUE(session->Program({"COM1", 1, {}}));
  // Asked again, so the earlier No was not remembered.
  EXPECT_EQ(front.questions.size(), 2u);
  EXPECT_EQ(link.opened, std::vector<std::string>{"COM1"});
  session->Stop();

  session->SetStandInAllowed(true);
  // With the answer back at No, a question would also make Program fail, so its success shows that
  // nobody was asked.
  front.answerYes = false;
  EXPECT_TRUE(session->Program({"COM1", 1, {}}));
  EXPECT_EQ(front.questions.size(), 2u);

  link = {};
  // A new session built without the allowance, so the query cannot profit from the one given
  // above. Front is not cleared, so the count of two questions still stands.
  Make(Ports());
  EXPECT_TRUE(session->QueryStatus("COM1", 1));
  EXPECT_EQ(front.questions.size(), 2u);
}

TEST(StandInPolicy, NoWarningForTheMakersFirmwareOrAPortThatIsNoDevice) {
  RealLinePorts line;
  const PortMap ports{line.dir, false};
  EXPECT_EQ(StandInWarningFor(FirmwareSet::Builtin(), "COM2", ports), "");  // not there
  std::FILE* f = std::fopen((line.dir + "/COM3").c_str(), "w");
  // Must stop the test here, since fclose may not be given a null pointer.
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(StandInWarningFor(FirmwareSet::Builtin(), "COM3", ports), "");  // a plain file
  EXPECT_EQ(StandInWarningFor(FirmwareSet::Builtin(), "COM1", ports).empty(),
            !FirmwareSet::Builtin().StandIn());
}

}  // namespace
