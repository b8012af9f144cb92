// Start-up, data exchange and the settings handlers of the main dialog.
#include <iterator>
#include <string>

#include "app/VelProgrammerDlg.h"
#include "app/resource.h"
#include "session/AddressText.h"

namespace {
// Log text of each target radio, by index.
constexpr const char* kTargetLog[] = {
    "\r\nUpdating the ATMega only.",
    "\r\nUpdating the DSP/ARM only.",
};
}  // namespace

bool CVelProgrammerDlg::OnInitDialog() {
  // The base initialisation's first exchange attaches the controls and shows
  // the construction values.
  UpdateData(false);

  // Linux window managers offer no system menu to extend: the front end
  // shows this text as its About item.
  m_strAboutItem = LoadResourceString(IDS_ABOUT_MENU);

  // m_hIcon names icon 128; the front end sets it as the window icon.

  if (m_listPortsAtStart) RefreshPortList();
  LogFirmwareBanner();
  // Automatic Update is on at start, which leaves the targets disabled.
  m_view.EnableTargetRadios(false);
  UpdateData(false);
  return true;
}

bool CVelProgrammerDlg::DoDataExchange(bool saveAndValidate) {
  if (!m_comboPort.IsAttached()) m_comboPort.Attach(&m_view);

  if (saveAndValidate) {
    // A refused text leaves the member at its last accepted value.
    int32_t address = 0;
    const char* refusal = nullptr;
    if (ParseDialogInt(m_view.GetAddressText(), address) != 0)
      refusal = kTextNotInteger;
    else if (address < kAddressMin || address > kAddressMax)
      refusal = kTextAddressRange;
    if (refusal != nullptr) {
      MessageBox(refusal, MsgIcon::Warning);
      m_view.FocusAddress();
      return false;
    }
    m_nAddress = address;
    m_session.SetAddress(address);  // later frames of a run go to the address shown
    m_strStatus = m_view.GetStatusText();
    m_nTarget = m_view.GetTargetRadio();
    m_bAutoUpdate = m_view.GetAutoUpdateCheck();
  } else {
    m_view.SetAddressText(std::to_string(m_nAddress));
    m_view.SetStatusText(m_strStatus);
    m_view.SetTargetRadio(m_nTarget);
    m_view.SetAutoUpdateCheck(m_bAutoUpdate);
  }

  if (!m_editLog.IsAttached()) m_editLog.Attach(&m_view);
  return true;
}

bool CVelProgrammerDlg::UpdateData(bool saveAndValidate) { return DoDataExchange(saveAndValidate); }

void CVelProgrammerDlg::OnBnClickedTarget() {
  UpdateData(true);
  if (m_nTarget >= 0 && m_nTarget < static_cast<int32_t>(std::size(kTargetLog)))
    AppendLog(kTargetLog[m_nTarget]);
  UpdateData(false);
}

void CVelProgrammerDlg::OnBnClickedAutoUpdate() {
  UpdateData(true);
  if (m_bAutoUpdate != 0) {
    m_view.EnableTargetRadios(false);
    AppendLog("The automatic update.");
  } else {
    m_view.EnableTargetRadios(true);
    OnBnClickedTarget();
  }
  UpdateData(false);
}

void CVelProgrammerDlg::OnEnKillfocusAddress() { UpdateData(true); }

bool CVelProgrammerDlg::OnSysCommand(unsigned id, intptr_t) {
  // The system keeps the low four bits of a command id for itself.
  if ((id & ~0xFu) != IDM_ABOUT) return false;
  m_view.ShowAboutBox();
  return true;
}
