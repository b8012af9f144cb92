// SIGINT, SIGTERM and SIGHUP handed to the event loop: the handler only
// writes a byte (and raises the stop descriptor, which stays raised, for the
// work that runs after the loop). SIGPIPE is ignored (a reader that went away is an error of
// that write, never a reason to die between two records), and so is SIGXFSZ
// (a file size limit shows as a failed write).
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>

class SignalWatch {
 public:
  explicit SignalWatch(std::function<void(int signo)> onSignal);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  bool Ok() const { return m_notifier != nullptr; }

 private:
  std::unique_ptr<QSocketNotifier> m_notifier;
  std::function<void(int)> m_onSignal;
};

// Installs the handlers (once) and returns a descriptor that is readable from
// the first of these signals on, for a wait outside the event loop (a
// database call) to give up at once; -1 when it cannot be made. No event loop
// needed.
int SignalStopFd();
// The last such signal caught, 0 for none.
int CaughtSignal();

// The exit code of a program that a signal ended: 128 + its number.
inline int ExitCodeForSignal(int signo) { return 128 + signo; }

// "SIGINT", "SIGTERM", "SIGHUP" or the number.
const char* SignalName(int signo);
