// A dialog and a run for benchmarks: a view, timers, a UI thread and a sink
// that do nothing, so that what is measured is the core's own work.
#pragma once

#include <string>

#include "app/DialogView.h"
#include "app/VelProgrammerDlg.h"
#include "programming/RunSink.h"

class NullView : public DialogView {
 public:
  std::string GetAddressText() const override { return "1"; }
  void SetAddressText(const std::string&) override {}
  void FocusAddress() override {}
  std::string GetStatusText() const override { return {}; }
  void SetStatusText(const std::string&) override {}
  int GetTargetRadio() const override { return 0; }
  void SetTargetRadio(int) override {}
  void EnableTargetRadios(bool) override {}
  int GetAutoUpdateCheck() const override { return 1; }
  void SetAutoUpdateCheck(int) override {}
  void ComboReset() override {}
  int ComboAdd(const std::string&) override { return 0; }
  void ComboSetToolTip(int, const std::string&) override {}
  int ComboCount() const override { return 0; }
  std::string ComboText(int) const override { return {}; }
  int ComboGetCurSel() const override { return -1; }
  void ComboSetCurSel(int) override {}
  size_t LogLength() const override { return 0; }
  void LogAppend(const std::string&) override {}
  void MessageBox(const std::string&, const std::string&, MsgIcon) override {}
  void ShowAboutBox() override {}
};

class NullTimers : public TimerHost {
 public:
  void SetTimer(unsigned, unsigned) override {}
  void KillTimer(unsigned) override {}
};

class NullUiThread : public UiThread {
 public:
  void Post(std::function<void()>) override {}
};

struct BenchDialog {
  NullView view;
  NullTimers timers;
  NullUiThread ui;
  CVelProgrammerDlg dlg{view, timers, ui, DialogSetup{}};
};

// Counts the frames and bytes a run sends; the line takes every frame.
class CountingSink : public RunPort, public SessionObserver {
 public:
  uint64_t frames = 0;
  uint64_t bytes = 0;

  int SendFrame(const uint8_t*, size_t count) override {
    ++frames;
    bytes += count;
    return 0;
  }
  void ClosePort() override {}
  void OnStatus(const std::string&) override {}
  void OnLog(const std::string&) override {}
  void OnMessage(const std::string&, Severity, const std::string&) override {}
  void OnEnd(RunKind, RunOutcome, const std::string&) override {}
};
