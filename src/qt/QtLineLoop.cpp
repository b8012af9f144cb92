#include "qt/QtLineLoop.h"

#include "qt/QtTimerHost.h"
#include "serial/SerialPort.h"

std::unique_ptr<TimerHost> QtLineLoop::NewTimers(std::function<void(unsigned id)> onTimer) {
  return std::make_unique<QtTimerHost>(std::move(onTimer));
}

void QtLineLoop::WatchReadable(int fd, std::function<void()> onReadable) {
  m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
  QObject::connect(m_notifier.get(), &QSocketNotifier::activated,
                   [onReadable = std::move(onReadable)] { onReadable(); });
}

void QtLineLoop::EnableWatch(bool enable) {
  if (m_notifier) m_notifier->setEnabled(enable);
}

std::unique_ptr<ByteLink> QtLineLoop::NewLink(const PortMap& map) {
  return std::make_unique<CSerialPort>(map);
}
