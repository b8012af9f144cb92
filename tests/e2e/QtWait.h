// For the window tests: waiting on the Qt event loop.
#pragma once

#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include "E2eSupport.h"

namespace e2e {

// Runs the event loop until done() holds. Not QTest::qWait: it sleeps
// between its rounds, and every byte the port receives waits for the loop.
template <class Done>
bool WaitUntil(Done done, int timeoutMs) {
  const auto deadline = Deadline(timeoutMs);
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (done() || Clock::now() >= deadline) loop.quit();
  });
  check.start(5);
  if (!done()) loop.exec();
  return done();
}

}  // namespace e2e
