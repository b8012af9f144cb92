// The station engine's loop on Qt: QTimers, queued calls, a socket notifier
// and serial ports.
#pragma once

#include <QSocketNotifier>
#include <memory>

#include "line/LineLoop.h"
#include "qt/QtUiThread.h"

class QtLineLoop : public LineLoop {
 public:
  std::unique_ptr<TimerHost> NewTimers(std::function<void(unsigned id)> onTimer) override;
  UiThread& Ui() override { return m_ui; }
  void WatchReadable(int fd, std::function<void()> onReadable) override;
  void EnableWatch(bool enable) override;
  Clock::time_point Now() const override { return Clock::now(); }
  std::unique_ptr<ByteLink> NewLink(const PortMap& map) override;

 private:
  QtUiThread m_ui;
  std::unique_ptr<QSocketNotifier> m_notifier;
};
