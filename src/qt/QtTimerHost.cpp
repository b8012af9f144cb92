#include "qt/QtTimerHost.h"

QtTimerHost::QtTimerHost(std::function<void(unsigned)> onTimer) : m_onTimer(std::move(onTimer)) {}

QtTimerHost::~QtTimerHost() = default;

void QtTimerHost::SetTimer(unsigned id, unsigned milliseconds) {
  auto& timer = m_timers[id];
  if (!timer) {
    timer = std::make_unique<QTimer>();
    // The periods are short protocol time-outs; the coarse default may be 5% late.
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer.get(), &QTimer::timeout, [this, id] {
      if (m_onTimer) m_onTimer(id);
    });
  }
  timer->start(static_cast<int>(milliseconds));
}

void QtTimerHost::KillTimer(unsigned id) {
  // The QTimer stays: its owner may be inside its timeout right now.
  if (auto it = m_timers.find(id); it != m_timers.end()) it->second->stop();
}

void QtTimerHost::KillAll() {
  for (auto& [id, timer] : m_timers) timer->stop();
}

const QTimer* QtTimerHost::Find(unsigned id) const {
  auto it = m_timers.find(id);
  return it != m_timers.end() && it->second->isActive() ? it->second.get() : nullptr;
}

bool QtTimerHost::IsRunning(unsigned id) const { return Find(id) != nullptr; }

int QtTimerHost::Interval(unsigned id) const {
  const QTimer* timer = Find(id);
  return timer ? timer->interval() : -1;
}

int QtTimerHost::RemainingTime(unsigned id) const {
  const QTimer* timer = Find(id);
  return timer ? timer->remainingTime() : -1;
}
