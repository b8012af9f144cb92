#include "qt/SignalWatch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// The handler's own: it may touch nothing else.
int pipeFds[2] = {-1, -1};
int stopFd = -1;
volatile sig_atomic_t caught = 0;

bool Install() {
  static const bool installed = [] {
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = [](int signo) {
      const int savedErrno = errno;
      caught = signo;
      const unsigned char byte = static_cast<unsigned char>(signo);
      [[maybe_unused]] ssize_t n = write(pipeFds[1], &byte, 1);
      const uint64_t one = 1;
      if (stopFd >= 0) n = write(stopFd, &one, sizeof one);
      errno = savedErrno;
    };
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &sa, nullptr);
    return true;
  }();
  return installed;
}

}  // namespace

int SignalStopFd() { return Install() ? stopFd : -1; }

int CaughtSignal() { return caught; }

SignalWatch::SignalWatch(std::function<void(int)> onSignal) : m_onSignal(std::move(onSignal)) {
  if (!Install()) return;
  m_notifier = std::make_unique<QSocketNotifier>(pipeFds[0], QSocketNotifier::Read);
  QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
    unsigned char signo = 0;
    if (read(pipeFds[0], &signo, 1) == 1 && m_onSignal) m_onSignal(signo);
  });
}

SignalWatch::~SignalWatch() = default;

const char* SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "a signal";
}
