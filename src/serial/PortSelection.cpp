// The dialog's port list and the connection to the chosen port.
#include "app/VelProgrammerDlg.h"

namespace {

constexpr int kConnectAttempts = 10;
constexpr int kBaud = 115200;
constexpr char kParity = 'N';
constexpr int kDataBits = 8;
constexpr int kStopBits = 1;
constexpr uint32_t kEventMask = EV_RXCHAR | EV_CTS;
constexpr int kSendBufferSize = 512;

CComboBox& PortCombo(CVelProgrammerDlg& dlg) {
  if (!dlg.m_comboPort.IsAttached()) dlg.m_comboPort.Attach(&dlg.View());
  return dlg.m_comboPort;
}

}  // namespace

int CVelProgrammerDlg::RefreshPortList() {
  CComboBox& combo = PortCombo(*this);
  combo.ResetContent();
  if (CSerialPort::ListPorts(combo) == 0) return 0;
  const int index = combo.SelectString(-1, m_strPortName);
  if (index == CB_ERR) combo.SetCurSel(-1);
  return index;
}

void CVelProgrammerDlg::OnPortSelChange() {
  UpdateData(true);
  CComboBox& combo = PortCombo(*this);
  combo.GetLBText(combo.GetCurSel(), m_strPortName);
}

int CVelProgrammerDlg::ConnectSelectedPort() {
  CComboBox& combo = PortCombo(*this);
  std::string text;
  if (combo.GetLBText(combo.GetCurSel(), text) == CB_ERR) {
    MessageBox("Please select a communication port.", MsgIcon::Error);
    return CONNECT_NO_SELECTION;
  }
  // Case counts. A choice changed while a port was open already took the
  // name (OnPortSelChange), so the open port goes on serving it.
  if (text == m_strPortName && m_port.IsOpen() == 1) return 0;
  m_strPortName = text;
  int result = SERIAL_OPEN_FAILED;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    result = m_port.Open(this, m_strPortName, kBaud, kParity, kDataBits, kStopBits, kEventMask,
                         kSendBufferSize);
    if (result == 0) break;
  }
  UpdateData(false);
  return result;
}
