// Thin control wrappers over the view, attached by the data exchange.
#pragma once

#include <string>

#include "app/DialogView.h"

inline constexpr int CB_ERR = -1;

class CComboBox {
 public:
  void Attach(DialogView* view) { m_view = view; }
  bool IsAttached() const { return m_view != nullptr; }
  void ResetContent();
  int AddString(const std::string& text);
  void SetItemTip(int index, const std::string& tip);
  // First item at or after startAfter + 1 whose text begins with prefix,
  // compared without regard to case; selects it. CB_ERR when none.
  int SelectString(int startAfter, const std::string& prefix);
  int GetCurSel() const;
  int SetCurSel(int index);
  // CB_ERR for an index that names no item (text left unchanged).
  int GetLBText(int index, std::string& text) const;

 private:
  DialogView* m_view = nullptr;
};

class CEdit {
 public:
  void Attach(DialogView* view) { m_view = view; }
  bool IsAttached() const { return m_view != nullptr; }
  // Puts the caret at the end and inserts text there.
  void AppendAtEnd(const std::string& text);

 private:
  DialogView* m_view = nullptr;
};
