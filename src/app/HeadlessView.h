// A view without a window: it keeps what a window would show (fields, status
// line, log) and hands every change to whoever drives the run. The station
// keeps one per port.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/DialogView.h"

class HeadlessView : public DialogView {
 public:
  // Fields the driver sets before a request is read.
  std::string addressText = "1";
  int targetRadio = 0;
  int autoUpdate = 1;

  std::function<void(const std::string&)> onLog;     // one log entry, "\r\n" first
  std::function<void(const std::string&)> onStatus;  // the new status line
  std::function<void(const std::string&, MsgIcon)> onMessage;
  std::function<void(int stage)> onStage;
  std::function<void(int stage, int done, int total)> onProgress;
  std::function<void(RunKind, RunOutcome, const std::string&)> onEnd;

  const std::string& Log() const { return m_log; }
  void ClearLog() { m_log.clear(); }
  const std::string& Status() const { return m_status; }

  std::string GetAddressText() const override { return addressText; }
  void SetAddressText(const std::string& text) override { addressText = text; }
  void FocusAddress() override {}
  std::string GetStatusText() const override { return m_status; }
  void SetStatusText(const std::string& text) override {
    if (text == m_status) return;
    m_status = text;
    if (onStatus) onStatus(text);
  }
  int GetTargetRadio() const override { return targetRadio; }
  void SetTargetRadio(int index) override { targetRadio = index; }
  void EnableTargetRadios(bool) override {}
  int GetAutoUpdateCheck() const override { return autoUpdate; }
  void SetAutoUpdateCheck(int state) override { autoUpdate = state; }
  void ComboReset() override { m_items.clear(), m_sel = -1; }
  int ComboAdd(const std::string& text) override {
    m_items.push_back(text);
    return static_cast<int>(m_items.size()) - 1;
  }
  void ComboSetToolTip(int, const std::string&) override {}
  int ComboCount() const override { return static_cast<int>(m_items.size()); }
  std::string ComboText(int index) const override { return m_items.at(static_cast<size_t>(index)); }
  int ComboGetCurSel() const override { return m_sel; }
  void ComboSetCurSel(int index) override {
    m_sel = index >= 0 && index < ComboCount() ? index : -1;
  }
  size_t LogLength() const override { return m_log.size(); }
  void LogAppend(const std::string& text) override {
    m_log += text;
    if (onLog) onLog(text);
  }
  void MessageBox(const std::string& text, const std::string&, MsgIcon icon) override {
    if (onMessage) onMessage(text, icon);
  }
  void ShowAboutBox() override {}
  // A station programs only what it was told to; stand-in firmware on real
  // lines is refused before it starts.
  bool AskYesNo(const std::string&, const std::string&) override { return allowStandIn; }
  bool allowStandIn = false;
  void OnRunStage(int stage) override {
    if (onStage) onStage(stage);
  }
  void OnRunProgress(int stage, int done, int total) override {
    if (onProgress) onProgress(stage, done, total);
  }
  void OnRunEnd(RunKind kind, RunOutcome outcome, const std::string& text) override {
    if (onEnd) onEnd(kind, outcome, text);
  }

 private:
  std::string m_status;
  std::string m_log;
  std::vector<std::string> m_items;
  int m_sel = -1;
};
