// What a programming run needs from its surroundings: timers, and a sink for
// the frames it sends and for what it shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "programming/Stages.h"

// PresenceProbe: a search that only asks whether a device still answers.
enum class RunKind { Programming, StatusQuery, PresenceProbe };
// PortUnavailable: the command ended before anything was sent (no port
// chosen, or the chosen port could not be opened).
enum class RunOutcome { Success, Failure, PortUnavailable };

// Timers by id: SetTimer restarts a timer that runs; KillTimer of a timer
// that does not run does nothing. The front end calls OnTimer(id) on expiry.
class TimerHost {
 public:
  virtual ~TimerHost() = default;
  virtual void SetTimer(unsigned id, unsigned milliseconds) = 0;
  virtual void KillTimer(unsigned id) = 0;
};

// Runs a function on the thread that owns the runs, later; callable from any
// thread.
class UiThread {
 public:
  virtual ~UiThread() = default;
  virtual void Post(std::function<void()> fn) = 0;
};

class RunSink {
 public:
  virtual ~RunSink() = default;
  // Queues an encoded frame on the line: 0, or the line's failure code.
  virtual int SendFrame(const uint8_t* bytes, size_t count) = 0;
  // Closes the line; returns at once.
  virtual void ClosePort() = 0;
  // Shows the run's status line.
  virtual void ShowStatus(const std::string& status) = 0;
  // The device named its address in its reply; it replaces the user's.
  virtual void OnDeviceAddress(int address) = 0;
  // A device answered the search and named itself, whether or not it is one
  // the loader serves (it names itself again at the next stage).
  virtual void OnDeviceNamed(const std::string& /*identity*/) {}
  // One entry of the log.
  virtual void Log(const std::string& text) = 0;
  // A modal error box.
  virtual void Alert(const std::string& text) = 0;
  // Run events.
  virtual void OnRunStage(Stage stage) = 0;
  virtual void OnRunProgress(Stage stage, int pagesDone, int pagesTotal) = 0;
  virtual void OnRunEnd(RunKind kind, RunOutcome outcome, const std::string& text) = 0;
};
