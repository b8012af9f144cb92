// What a programming run needs from its surroundings: timers, its port, and
// an observer for what it shows.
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

// What a run needs of its port.
class RunPort {
 public:
  virtual ~RunPort() = default;
  // Queues an encoded frame on the line: 0, or the line's failure code.
  virtual int SendFrame(const uint8_t* bytes, size_t count) = 0;
  // Closes the line; returns at once.
  virtual void ClosePort() = 0;
};

enum class Severity { Error, Warning, Information };

// What a run and its port session tell a front end. Small on purpose: a new
// front end (a service, a web page) implements it in a page.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  // The status line, whole, each time it changes.
  virtual void OnStatus(const std::string& text) = 0;
  // One entry of the log: its lines, split by "\n" (a first empty one
  // leaves a blank line). A front end that shows the log as one text puts
  // its own line break before each line.
  virtual void OnLog(const std::string& text) = 0;
  virtual void OnStage(Stage /*stage*/) {}
  virtual void OnProgress(Stage /*stage*/, int /*pagesDone*/, int /*pagesTotal*/) {}
  // Something the user must read now; caption is the title a window gives it.
  virtual void OnMessage(const std::string& text, Severity severity,
                         const std::string& caption) = 0;
  // A programming run, status query or probe ended (or could not start).
  virtual void OnEnd(RunKind kind, RunOutcome outcome, const std::string& text) = 0;

  // A device answered a programming run's search and named itself, whether
  // or not it is one the loader serves (it may still be refused, and names
  // itself again at the next stage): a unit is there.
  virtual void OnDeviceFound(const std::string& /*identity*/) {}
  // The device named its own address; it replaces the one asked for.
  virtual void OnAddress(int /*address*/) {}
  // Settings that a programming run uses are fixed from its start to its end.
  virtual void OnSettingsLock(bool /*locked*/) {}
  // A question with Yes and No (No by default); true for Yes. Without
  // someone to ask, the answer is No.
  virtual bool Confirm(const std::string& /*text*/) { return false; }
  // Asked when a device named itself to a programming run, before anything
  // more goes to it: "" lets the run go on; else why this unit is not
  // programmed now (the run ends failed with that text, and no device is
  // reported found).
  virtual std::string Admit(const std::string& /*identity*/) { return ""; }
};
