// A DialogView that records what the core shows, a virtual-clock TimerHost
// and a manual UI thread, for driving the dialog core without a display.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ManualUiThread.h"
#include "app/DialogView.h"

struct ShownBox {
  std::string text;
  std::string caption;
  MsgIcon icon;
};

struct RunEnd {
  RunKind kind;
  RunOutcome outcome;
  std::string text;
};

// The window's controls, and what the window hears of the session beside its
// dialog (stages, progress, ends) once Listen has added it.
class FakeView : public DialogView, public SessionObserver {
 public:
  std::string address = "";
  std::string status;
  int radio = -1;
  bool radiosEnabled = true;
  int autoUpdate = 0;
  std::vector<std::string> items;
  std::map<int, std::string> tips;
  int curSel = -1;
  std::string log;
  std::vector<ShownBox> boxes;
  int focusAddressCount = 0;
  int aboutCount = 0;
  std::vector<int> stages;
  std::vector<std::pair<int, int>> progress;  // pages done, pages in all
  std::vector<RunEnd> ends;
  std::vector<std::string> statusHistory;  // every distinct status text shown
  bool runSettingsEnabled = true;          // Status, address and Automatic Update
  std::vector<bool> runSettingsHistory;    // every EnableRunSettings call
  std::vector<ShownBox> questions;         // every Yes/No box asked
  bool answerYes = false;                  // what the next Yes/No box answers

  std::string GetAddressText() const override { return address; }
  void SetAddressText(const std::string& t) override { address = t; }
  void FocusAddress() override { ++focusAddressCount; }
  std::string GetStatusText() const override { return status; }
  void SetStatusText(const std::string& t) override {
    if (statusHistory.empty() || statusHistory.back() != t) statusHistory.push_back(t);
    status = t;
  }
  int GetTargetRadio() const override { return radio; }
  void SetTargetRadio(int i) override { radio = (i == 0 || i == 1) ? i : -1; }
  void EnableTargetRadios(bool e) override { radiosEnabled = e; }
  int GetAutoUpdateCheck() const override { return autoUpdate; }
  void SetAutoUpdateCheck(int s) override { autoUpdate = s ? 1 : 0; }
  void ComboReset() override {
    items.clear();
    tips.clear();
    curSel = -1;
  }
  int ComboAdd(const std::string& t) override {
    items.push_back(t);
    return static_cast<int>(items.size()) - 1;
  }
  void ComboSetToolTip(int i, const std::string& tip) override { tips[i] = tip; }
  int ComboCount() const override { return static_cast<int>(items.size()); }
  std::string ComboText(int i) const override { return items.at(static_cast<size_t>(i)); }
  int ComboGetCurSel() const override { return curSel; }
  void ComboSetCurSel(int i) override { curSel = (i >= 0 && i < ComboCount()) ? i : -1; }
  size_t LogLength() const override { return log.size(); }
  void LogAppend(const std::string& t) override { log += t; }
  void MessageBox(const std::string& t, const std::string& c, MsgIcon i) override {
    boxes.push_back({t, c, i});
  }
  void ShowAboutBox() override { ++aboutCount; }
  bool AskYesNo(const std::string& t, const std::string& c) override {
    questions.push_back({t, c, MsgIcon::Warning});
    return answerYes;
  }
  void EnableRunSettings(bool e) override {
    runSettingsEnabled = e;
    runSettingsHistory.push_back(e);
  }
  void OnStatus(const std::string&) override {}
  void OnLog(const std::string&) override {}
  void OnMessage(const std::string&, Severity, const std::string&) override {}
  void OnStage(Stage stage) override { stages.push_back(static_cast<int>(stage)); }
  void OnProgress(Stage, int done, int total) override { progress.emplace_back(done, total); }
  void OnEnd(RunKind k, RunOutcome o, const std::string& t) override { ends.push_back({k, o, t}); }
};

// Timers on a virtual clock: Advance() fires due timers in time order (ties
// in id order) through the callback, so a minute's wait takes no real time.
class VirtualTimers : public TimerHost {
 public:
  std::function<void(unsigned)> onFire;
  int64_t now = 0;  // ms

  void SetTimer(unsigned id, unsigned ms) override { running[id] = {ms, now + ms}; }
  void KillTimer(unsigned id) override { running.erase(id); }
  bool IsRunning(unsigned id) const { return running.count(id) != 0; }
  std::vector<unsigned> Running() const {
    std::vector<unsigned> ids;
    for (auto& [id, t] : running) ids.push_back(id);
    return ids;
  }

  // Fires every timer due up to now + ms, then sets the clock there.
  void Advance(int64_t ms) {
    const int64_t end = now + ms;
    for (;;) {
      unsigned nextId = 0;
      int64_t nextAt = INT64_MAX;
      for (auto& [id, t] : running)
        if (t.due < nextAt) {
          nextAt = t.due;
          nextId = id;
        }
      if (nextAt > end) break;
      now = nextAt;
      running[nextId].due += running[nextId].period;
      if (onFire) onFire(nextId);
    }
    now = end;
  }

 private:
  struct Entry {
    unsigned period;
    int64_t due;
  };
  std::map<unsigned, Entry> running;
};
