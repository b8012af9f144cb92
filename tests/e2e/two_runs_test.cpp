// Two runs in one process at once, one per device generation, each on its own
// qx4400-sim: two port sessions with their own observers and timers share one
// Qt event loop and the built-in firmware, as a front end serving two ports
// does. Both must end "Successful" with the device's flash equal to the
// images.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "QtTestMain.h"
#include "qt/QtTimerHost.h"
#include "qt/QtUiThread.h"
#include "serial/PortNames.h"
#include "session/PortSession.h"

namespace {

using namespace e2e;

// A bound for waiting, not a timing check: two Automatic Updates side by
// side take about 20 s.
constexpr int kRunsMs = 180'000;
constexpr int kStageMs = 30'000;

// What a front end is told, kept.
struct RecordingObserver : SessionObserver {
  struct End {
    RunKind kind;
    RunOutcome outcome;
    std::string text;
  };
  std::string status;
  std::string log;  // every entry on a line of its own, as the window's log pane has it
  std::vector<int> stages;
  std::vector<std::pair<int, int>> progress;
  std::vector<std::string> boxes;
  std::vector<End> ends;

  void OnStatus(const std::string& text) override { status = text; }
  void OnLog(const std::string& text) override { log += "\r\n" + text; }
  void OnStage(Stage stage) override { stages.push_back(static_cast<int>(stage)); }
  void OnProgress(Stage, int done, int total) override { progress.emplace_back(done, total); }
  void OnMessage(const std::string& text, Severity, const std::string&) override {
    boxes.push_back(text);
  }
  void OnEnd(RunKind kind, RunOutcome outcome, const std::string& text) override {
    ends.push_back({kind, outcome, text});
  }
};

// One front: a recording observer, Qt timers, and a session on one port.
struct Front {
  RecordingObserver view;
  QtUiThread ui;
  QtTimerHost timers{[this](unsigned id) { session->OnTimer(id); }};
  std::unique_ptr<PortSession> session;
  std::string port;

  explicit Front(std::string name) : port(std::move(name)) {
    SessionSetup setup;
    setup.ports = CurrentPortMap();
    session = std::make_unique<PortSession>(view, timers, ui, std::move(setup));
    session->LogFirmwareBanner();
  }
  ~Front() {
    timers.KillAll();
    session.reset();  // closes the port and waits for its thread
  }
};

// The log after the start-up banner, line by line.
std::vector<std::string> RunLog(const RecordingObserver& view) {
  std::string text;
  for (char c : view.log)
    if (c != '\r') text += c;
  return RunLogLines(text);
}

TEST(TwoRuns, OneDeviceOfEachGenerationProgrammedAtOnce) {
  CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  CSim first(scratch, "COM1"), second(scratch, "COM2");
  ASSERT_EQ(first.Start({"--generation", "1", "--finish-ms", "200"}), 0) << first.Err();
  ASSERT_EQ(second.Start({"--generation", "2", "--finish-ms", "200"}), 0) << second.Err();

  Front one("COM1"), two("COM2");
  ASSERT_TRUE(one.session->Program({one.port, 1, Target::Automatic}));
  ASSERT_TRUE(two.session->Program({two.port, 1, Target::Automatic}));
  ASSERT_EQ(one.session->Link().IsOpen(), 1);
  ASSERT_EQ(two.session->Link().IsOpen(), 1);

  // Runs the loop until both have ended; notes what the other run had done
  // when the first one ended.
  size_t otherProgressAtFirstEnd = 0;
  const auto deadline = Deadline(kRunsMs);
  auto bothEnded = [&] { return !one.view.ends.empty() && !two.view.ends.empty(); };
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    const bool oneEnded = !one.view.ends.empty(), twoEnded = !two.view.ends.empty();
    if (otherProgressAtFirstEnd == 0 && oneEnded != twoEnded)
      otherProgressAtFirstEnd = (oneEnded ? two : one).view.progress.size();
    if (bothEnded() || Clock::now() >= deadline) loop.quit();
  });
  check.start(5);
  loop.exec();
  ASSERT_TRUE(bothEnded()) << "status: \"" << one.view.status << "\", \"" << two.view.status
                           << "\"";

  // The second run was well under way before the first ended: they ran at once.
  EXPECT_GT(otherProgressAtFirstEnd, 100u);

  struct Expected {
    Front& front;
    CSim& device;
    int generation;
  };
  for (const Expected& e : {Expected{one, first, 1}, Expected{two, second, 2}}) {
    SCOPED_TRACE("generation " + std::to_string(e.generation));
    const RecordingObserver& view = e.front.view;
    ASSERT_EQ(view.ends.size(), 1u);
    EXPECT_EQ(view.ends[0].kind, RunKind::Programming);
    EXPECT_EQ(view.ends[0].outcome, RunOutcome::Success);
    EXPECT_EQ(view.status, "Successful");
    EXPECT_EQ(RunLog(view), SuccessLog(e.generation, Target::Automatic));
    EXPECT_EQ(view.stages, (std::vector<int>{0, 1}));
    EXPECT_TRUE(view.boxes.empty());
    const std::vector<int> images = ProgrammedSlots(e.generation, Target::Automatic);
    ASSERT_FALSE(view.progress.empty());
    EXPECT_EQ(view.progress.back(),
              std::make_pair(ImagePages(images.back()), ImagePages(images.back())));

    EXPECT_TRUE(e.device.WaitForStages(images.size(), kStageMs)) << e.device.Err();
    const CSim::Result end = e.device.Stop();
    EXPECT_EQ(end.process.exitCode, 0) << end.process.err;
    for (int slot : images) EXPECT_EQ(e.device.CheckDump(slot), "") << "slot " << slot;
    EXPECT_EQ(Count(end.summary, "badFrames", "checksum"), 0);
    EXPECT_EQ(Count(end.summary, "badFrames", "length"), 0);
  }
}

}  // namespace
