// The window as the dialog sees it: its controls, boxes and run events.
#pragma once

#include <cstddef>
#include <string>

#include "programming/RunSink.h"

enum class MsgIcon { Error, Warning, Information };

class DialogView {
 public:
  virtual ~DialogView() = default;

  // Edit 1009: raw text.
  virtual std::string GetAddressText() const = 0;
  virtual void SetAddressText(const std::string& text) = 0;
  virtual void FocusAddress() = 0;
  // Edit 1011: the status line.
  virtual std::string GetStatusText() const = 0;
  virtual void SetStatusText(const std::string& text) = 0;
  // Radio group 1029/1030: index of the checked button, or -1.
  virtual int GetTargetRadio() const = 0;
  virtual void SetTargetRadio(int index) = 0;
  virtual void EnableTargetRadios(bool enable) = 0;
  // Check box 1028: 0 or 1.
  virtual int GetAutoUpdateCheck() const = 0;
  virtual void SetAutoUpdateCheck(int state) = 0;

  // Combo box 1001 (drop-down list, unsorted).
  virtual void ComboReset() = 0;
  virtual int ComboAdd(const std::string& text) = 0;  // index of the new item
  virtual void ComboSetToolTip(int index, const std::string& tip) = 0;
  virtual int ComboCount() const = 0;
  virtual std::string ComboText(int index) const = 0;
  virtual int ComboGetCurSel() const = 0;  // -1 when nothing is selected
  virtual void ComboSetCurSel(int index) = 0;

  // Edit 1027: the log pane.
  virtual size_t LogLength() const = 0;
  // Puts the caret at the end, scrolls it into view and inserts text there.
  virtual void LogAppend(const std::string& text) = 0;

  // A modal message box; returns when it is closed.
  virtual void MessageBox(const std::string& text, const std::string& caption, MsgIcon icon) = 0;
  // The modal About box (template 100); returns when it is closed.
  virtual void ShowAboutBox() = 0;
  // A modal warning with Yes and No, No by default; true for Yes.
  virtual bool AskYesNo(const std::string& /*text*/, const std::string& /*caption*/) {
    return false;
  }
  // Status button, address field and Automatic Update: off while a
  // programming run is in progress (the target radios go through
  // EnableTargetRadios).
  virtual void EnableRunSettings(bool /*enable*/) {}
};
