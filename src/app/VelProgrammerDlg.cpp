#include "app/VelProgrammerDlg.h"

#include "app/resource.h"

CVelProgrammerDlg::CVelProgrammerDlg(DialogView& view, TimerHost& timers, UiThread& ui)
    : m_hIcon(IDR_MAINFRAME), m_view(view), m_timers(timers), m_ui(ui) {}

CVelProgrammerDlg::~CVelProgrammerDlg() = default;

void CVelProgrammerDlg::AppendLog(std::string text) {
  // Every entry starts on a new line, so the pane's first line stays empty.
  m_editLog.Attach(&m_view);
  m_editLog.AppendAtEnd("\r\n" + text);
}

void CVelProgrammerDlg::MessageBox(const std::string& text, MsgIcon icon) {
  m_view.MessageBox(text, kAppCaption, icon);
}

void CVelProgrammerDlg::RingDoorbell(CSerialPort& port) {
  // A ring still queued when the dialog is gone must not reach its port.
  std::weak_ptr<int> alive = m_alive;
  m_ui.Post([alive, &port] {
    if (alive.lock()) port.DeliverPending();
  });
}

void CVelProgrammerDlg::OnSerialMessage(uint32_t message, uint32_t wParam, int32_t lParam) {
  if (message == WM_SERIAL_RXCHAR)
    OnSerialRxChar(static_cast<uint8_t>(wParam));
  else if (message == WM_SERIAL_ERROR)
    OnSerialError(wParam, lParam);
  // Break, CTS, ring and event-character notifications are ignored.
}

void CVelProgrammerDlg::ShowPortError(const std::string& text, const std::string& caption) {
  m_view.MessageBox(text, caption, MsgIcon::Error);
}

int CVelProgrammerDlg::OnSerialError(uint32_t, int32_t) { return 0; }
