// Timers on Qt: one QTimer per id, each calling back with its id.
#pragma once

#include <QTimer>
#include <functional>
#include <map>
#include <memory>

#include "programming/RunSink.h"

class QtTimerHost : public TimerHost {
 public:
  // Called on the UI thread with the id of a timer that expired.
  explicit QtTimerHost(std::function<void(unsigned)> onTimer = {});
  ~QtTimerHost() override;

  // Restarts the period of a timer that runs.
  void SetTimer(unsigned id, unsigned milliseconds) override;
  // Does nothing for a timer that does not run.
  void KillTimer(unsigned id) override;
  // Stops every timer, as closing a window does.
  void KillAll();

  bool IsRunning(unsigned id) const;
  // Period of a running timer in ms, or -1.
  int Interval(unsigned id) const;
  // Time to the next expiry of a running timer in ms, or -1.
  int RemainingTime(unsigned id) const;

 private:
  const QTimer* Find(unsigned id) const;

  std::function<void(unsigned)> m_onTimer;
  std::map<unsigned, std::unique_ptr<QTimer>> m_timers;
};
