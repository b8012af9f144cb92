// What a port session tells its front end. Small on purpose: a new front
// end (a service, a web page) implements it in a page.
#pragma once

#include <string>

#include "programming/RunSink.h"
#include "programming/Stages.h"

enum class Severity { Error, Warning, Information };

class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  // The status line, whole, each time it changes.
  virtual void OnStatus(const std::string& text) = 0;
  // One entry of the log (without a line break in front of it).
  virtual void OnLog(const std::string& text) = 0;
  virtual void OnStage(Stage /*stage*/) {}
  virtual void OnProgress(Stage /*stage*/, int /*pagesDone*/, int /*pagesTotal*/) {}
  // Something the user must read now; caption is the title a window gives it.
  virtual void OnMessage(const std::string& text, Severity severity,
                         const std::string& caption) = 0;
  // A programming run, status query or probe ended (or could not start).
  virtual void OnEnd(RunKind kind, RunOutcome outcome, const std::string& text) = 0;

  // A device answered a programming run's search and named itself (it may
  // still be refused): a unit is there.
  virtual void OnDeviceFound(const std::string& /*identity*/) {}
  // The device named its own address; it replaces the one asked for.
  virtual void OnAddress(int /*address*/) {}
  // Settings that a programming run uses are fixed from its start to its end.
  virtual void OnSettingsLock(bool /*locked*/) {}
  // A question with Yes and No (No by default); true for Yes. Without
  // someone to ask, the answer is No.
  virtual bool Confirm(const std::string& /*text*/) { return false; }
};
