#include "app/Controls.h"

#include <algorithm>
#include <cctype>

void CComboBox::ResetContent() { m_view->ComboReset(); }

int CComboBox::AddString(const std::string& text) { return m_view->ComboAdd(text); }

void CComboBox::SetItemTip(int index, const std::string& tip) {
  m_view->ComboSetToolTip(index, tip);
}

int CComboBox::SelectString(int startAfter, const std::string& prefix) {
  const int count = m_view->ComboCount();
  if (prefix.empty() || count == 0) return CB_ERR;
  auto lower = [](unsigned char c) { return static_cast<char>(std::tolower(c)); };
  const int first = startAfter < 0 ? 0 : startAfter + 1;
  for (int k = 0; k < count; ++k) {
    const int i = (first + k) % count;  // the search wraps round, as a list box's does
    const std::string item = m_view->ComboText(i);
    if (item.size() >= prefix.size() &&
        std::equal(prefix.begin(), prefix.end(), item.begin(),
                   [&](char a, char b) { return lower(a) == lower(b); })) {
      m_view->ComboSetCurSel(i);
      return i;
    }
  }
  return CB_ERR;
}

int CComboBox::GetCurSel() const { return m_view->ComboGetCurSel(); }

int CComboBox::SetCurSel(int index) {
  if (index < 0 || index >= m_view->ComboCount()) {
    m_view->ComboSetCurSel(-1);
    return CB_ERR;
  }
  m_view->ComboSetCurSel(index);
  return index;
}

int CComboBox::GetLBText(int index, std::string& text) const {
  if (index < 0 || index >= m_view->ComboCount()) return CB_ERR;
  text = m_view->ComboText(index);
  return static_cast<int>(text.size());
}

void CEdit::AppendAtEnd(const std::string& text) { m_view->LogAppend(text); }
