// Two runs in one process at once, one per device generation, each on its own
// qx4400-sim: two dialog cores with their own views and timers share one Qt
// event loop and the built-in firmware, as a front end serving two ports
// would. Both must end "Successful" with the device's flash equal to the
// images.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "FakeView.h"
#include "QtTestMain.h"
#include "app/VelProgrammerDlg.h"
#include "qt/QtTimerHost.h"
#include "qt/QtUiThread.h"
#include "serial/PortNames.h"

namespace {

using namespace e2e;

// A bound for waiting, not a timing check: two Automatic Updates side by
// side take about 20 s.
constexpr int kRunsMs = 180'000;
constexpr int kStageMs = 30'000;

// One front: a recording view, Qt timers, and the dialog core on one port.
struct Front {
  FakeView view;
  QtUiThread ui;
  QtTimerHost timers;
  std::unique_ptr<CVelProgrammerDlg> dlg;

  explicit Front(const std::string& port) {
    DialogSetup setup;
    setup.ports = CurrentPortMap();
    setup.listPortsAtStart = false;
    dlg = std::make_unique<CVelProgrammerDlg>(view, timers, ui, std::move(setup));
    timers.SetHandler([this](unsigned id) { dlg->OnTimer(id); });
    dlg->OnInitDialog();
    view.ComboReset();
    view.ComboAdd(port);
    view.ComboSetCurSel(0);
    dlg->OnPortSelChange();
  }
  ~Front() {
    timers.KillAll();
    dlg.reset();  // closes the port and waits for its thread
  }
};

// The view's log after the start-up banner, line by line.
std::vector<std::string> RunLog(const FakeView& view) {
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
  one.dlg->OnBnClickedStart();
  two.dlg->OnBnClickedStart();
  ASSERT_EQ(one.dlg->Link().IsOpen(), 1);
  ASSERT_EQ(two.dlg->Link().IsOpen(), 1);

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
    const FakeView& view = e.front.view;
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
