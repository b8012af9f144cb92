#include "qt/QtUiThread.h"

#include <QMetaObject>

void QtUiThread::Post(std::function<void()> fn) {
  // With many ports the rings come faster than the UI thread wakes: they
  // share one queued call rather than an event (and its allocations) each.
  bool ring = false;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_queue.push_back(std::move(fn));
    ring = !m_ringQueued;
    m_ringQueued = true;
  }
  if (ring) Ring();
}

void QtUiThread::Ring() {
  // Queued, never blocking: a blocking call joined with the serial thread
  // that waits on the UI thread deadlocks.
  QMetaObject::invokeMethod(&m_context, [this] { RunQueued(); }, Qt::QueuedConnection);
}

void QtUiThread::RunQueued() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_ringQueued = false;
  }
  for (;;) {
    std::function<void()> fn;
    bool ring = false;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      if (m_queue.empty()) return;
      fn = std::move(m_queue.front());
      m_queue.pop_front();
      // Work left behind this one stays rung for: a nested event loop in fn
      // then runs it, in order, as it would run a queued call each.
      ring = !m_queue.empty() && !m_ringQueued;
      if (ring) m_ringQueued = true;
    }
    if (ring) Ring();
    fn();
  }
}
