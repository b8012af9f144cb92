// The UI thread as the Qt event loop: posted work runs there later, in order.
#pragma once

#include <QObject>
#include <deque>
#include <functional>
#include <mutex>

#include "programming/RunSink.h"

class QtUiThread : public UiThread {
 public:
  // Create on the UI thread. Work still queued when this object goes is
  // dropped, so it must outlive every thread that posts to it.
  QtUiThread() = default;
  // Callable from any thread; never waits for the UI thread.
  void Post(std::function<void()> fn) override;

 private:
  void Ring();
  void RunQueued();

  QObject m_context;
  std::mutex m_lock;
  std::deque<std::function<void()>> m_queue;
  bool m_ringQueued = false;  // a RunQueued call waits in the event loop
};
