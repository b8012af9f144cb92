// A session's observer that hands every event to each of its listeners, in
// the order they were added; a question goes to the first one only.
#pragma once

#include <string>

#include "programming/RunSink.h"
#include "session/Listeners.h"

class SessionFanout : public SessionObserver {
 public:
  Listeners<SessionObserver>& Listening() { return m_listeners; }

  void OnStatus(const std::string& text) override {
    Tell([&](SessionObserver& o) { o.OnStatus(text); });
  }
  void OnLog(const std::string& text) override {
    Tell([&](SessionObserver& o) { o.OnLog(text); });
  }
  void OnStage(Stage stage) override {
    Tell([&](SessionObserver& o) { o.OnStage(stage); });
  }
  void OnProgress(Stage stage, int pagesDone, int pagesTotal) override {
    Tell([&](SessionObserver& o) { o.OnProgress(stage, pagesDone, pagesTotal); });
  }
  void OnMessage(const std::string& text, Severity severity, const std::string& caption) override {
    Tell([&](SessionObserver& o) { o.OnMessage(text, severity, caption); });
  }
  void OnEnd(RunKind kind, RunOutcome outcome, const std::string& text) override {
    Tell([&](SessionObserver& o) { o.OnEnd(kind, outcome, text); });
  }
  void OnDeviceFound(const std::string& identity) override {
    Tell([&](SessionObserver& o) { o.OnDeviceFound(identity); });
  }
  void OnAddress(int address) override {
    Tell([&](SessionObserver& o) { o.OnAddress(address); });
  }
  void OnSettingsLock(bool locked) override {
    Tell([&](SessionObserver& o) { o.OnSettingsLock(locked); });
  }
  // One question, one answer: the first listener (the front end) is asked.
  bool Confirm(const std::string& text) override {
    SessionObserver* asked = m_listeners.First();
    return asked != nullptr && asked->Confirm(text);
  }
  // The front end decides whether a unit that named itself is programmed.
  std::string Admit(const std::string& identity) override {
    SessionObserver* asked = m_listeners.First();
    return asked != nullptr ? asked->Admit(identity) : "";
  }

 private:
  template <typename Fn>
  void Tell(Fn&& fn) {
    m_listeners.ForEach(fn);
  }

  Listeners<SessionObserver> m_listeners;
};
