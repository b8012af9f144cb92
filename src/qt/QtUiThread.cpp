#include "qt/QtUiThread.h"

#include <QMetaObject>

void QtUiThread::Post(std::function<void()> fn) {
  // Queued, never blocking: a blocking call joined with the serial thread
  // that waits on the UI thread deadlocks.
  QMetaObject::invokeMethod(&m_context, std::move(fn), Qt::QueuedConnection);
}
