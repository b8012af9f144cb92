// The Qt adapter: timers on QTimer and the UI thread on the event loop.
#include <QTest>
#include <QThread>
#include <thread>
#include <vector>

#include "QtTestMain.h"
#include "qt/QtTimerHost.h"
#include "qt/QtUiThread.h"

namespace {

constexpr int kWaitMs = 5000;  // a bound for waiting on events, not a timing check

TEST(QtTimerHost, SetTimerRestartsARunningTimerAndKillTimerIsIdempotent) {
  QtTimerHost timers;
  EXPECT_FALSE(timers.IsRunning(101));
  timers.KillTimer(101);  // never started: nothing happens
  EXPECT_FALSE(timers.IsRunning(101));

  timers.SetTimer(101, 70);
  timers.SetTimer(102, 150);
  EXPECT_EQ(timers.Interval(101), 70);
  timers.SetTimer(101, 60000);
  EXPECT_EQ(timers.Interval(101), 60000);
  EXPECT_GT(timers.RemainingTime(101), 59000);

  timers.KillTimer(101);
  EXPECT_FALSE(timers.IsRunning(101));
  EXPECT_EQ(timers.RemainingTime(101), -1);
  timers.KillTimer(101);
  EXPECT_FALSE(timers.IsRunning(101));
  EXPECT_TRUE(timers.IsRunning(102));

  timers.KillAll();
  EXPECT_FALSE(timers.IsRunning(102));
}

TEST(QtTimerHost, ExpiryCallsBackWithItsIdAndTheHandlerMayStopIt) {
  std::vector<unsigned> fired;
  QtTimerHost* host = nullptr;
  QtTimerHost timers([&](unsigned id) {
    fired.push_back(id);
    host->KillTimer(id);  // as a handler ending its wait does
  });
  host = &timers;
  timers.SetTimer(104, 1);
  timers.SetTimer(106, 2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return fired.size() == 2; }, kWaitMs));
  EXPECT_EQ(fired, (std::vector<unsigned>{104, 106}));
  EXPECT_FALSE(timers.IsRunning(104));
  EXPECT_FALSE(timers.IsRunning(106));

  // A stopped timer starts again with the same id.
  timers.SetTimer(104, 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return fired.size() == 3; }, kWaitMs));
  EXPECT_EQ(fired.back(), 104u);
}

TEST(QtUiThread, WorkPostedFromAnotherThreadRunsOnTheUiThreadInOrder) {
  QtUiThread ui;
  std::vector<int> ran;
  bool offThread = false;
  QThread* const uiThread = QThread::currentThread();
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i)
      ui.Post([&, i] {
        offThread |= QThread::currentThread() != uiThread;
        ran.push_back(i);
      });
  });
  poster.join();
  EXPECT_TRUE(ran.empty());  // posting never runs the work at once
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran.size() == 100; }, kWaitMs));
  EXPECT_FALSE(offThread);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[static_cast<size_t>(i)], i);
}

TEST(QtUiThread, WorkStillQueuedWhenItGoesIsDropped) {
  bool ran = false;
  {
    QtUiThread ui;
    ui.Post([&] { ran = true; });
  }
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents();
  EXPECT_FALSE(ran);
}

}  // namespace
