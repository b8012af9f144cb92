// Start, Status and the port they work on.
#include <sys/stat.h>

#include "app/VelProgrammerDlg.h"
#include "app/resource.h"
#include "doctor/PortDoctor.h"
#include "doctor/SysInfo.h"
#include "programming/RunText.h"
#include "serial/SerialDevice.h"

namespace {
constexpr int kConnectAttempts = 10;
}  // namespace

int CVelProgrammerDlg::RefreshPortList() {
  if (!m_comboPort.IsAttached()) m_comboPort.Attach(&m_view);
  m_comboPort.ResetContent();
  int count = 0;
  for (const PortInfo& port : ListablePorts(m_ports)) {
    m_comboPort.SetItemTip(m_comboPort.AddString(port.name), PortToolTip(port));
    ++count;
  }
  if (count == 0) return 0;
  const int index = m_comboPort.SelectString(-1, m_strPortName);
  if (index != CB_ERR) return index;
  // A single port is the only possible choice.
  return m_comboPort.SetCurSel(count == 1 ? 0 : -1);
}

void CVelProgrammerDlg::OnPortSelChange() {
  UpdateData(true);
  if (!m_comboPort.IsAttached()) m_comboPort.Attach(&m_view);
  m_comboPort.GetLBText(m_comboPort.GetCurSel(), m_strPortName);
}

int CVelProgrammerDlg::ConnectSelectedPort() {
  if (!m_comboPort.IsAttached()) m_comboPort.Attach(&m_view);
  std::string text;
  if (m_comboPort.GetLBText(m_comboPort.GetCurSel(), text) == CB_ERR) {
    MessageBox(kTextSelectPort, MsgIcon::Error);
    return CONNECT_NO_SELECTION;
  }
  // Case counts. A choice changed while a port was open already took the
  // name (OnPortSelChange), so the open port goes on serving it.
  if (text == m_strPortName && m_link->IsOpen() == 1 && !m_link->Closing()) return 0;
  m_strPortName = text;
  LinkResult result{SERIAL_OPEN_FAILED, 0, {}, {}, {}};
  for (int attempt = 0; attempt < kConnectAttempts && !result.Ok(); ++attempt) {
    result = m_link->OpenLine(this, m_strPortName);
    if (!result.warning.empty())
      m_view.MessageBox(result.warning, kLineWarningCaption, MsgIcon::Error);
  }
  m_lastOpen = result;
  UpdateData(false);
  return result.code;
}

void CVelProgrammerDlg::PortUnavailable(RunKind kind) {
  const std::string text = m_strPortName + kTextNotAvailable;
  m_comboPort.SetCurSel(-1);
  UpdateData(true);
  AppendLog(text);
  // The cause, as the port doctor sees it, so nobody has to look it up.
  if (m_explainOpenFailure)
    AppendLog(
        OpenFailureVerdict(m_strPortName, m_ports, DoctorRootsFromEnvironment(), m_lastOpen.error));
  m_view.OnRunEnd(kind, RunOutcome::PortUnavailable, text);
}

void CVelProgrammerDlg::LockRunSettings(bool lock) {
  if (lock == m_runLocked) return;
  m_runLocked = lock;
  m_view.EnableRunSettings(!lock);
  // The radios serve only when Automatic Update is off.
  m_view.EnableTargetRadios(!lock && m_bAutoUpdate == 0);
}

std::string StandInNeedsConsent(const FirmwareSet& firmware, const std::string& port,
                                const PortMap& map) {
  if (!firmware.StandIn()) return "";
  const std::string path = PortDevicePath(port, map);
  // A port that is not there, or is no character device (a file, a pipe),
  // fails as " not available!" anyway.
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) ||
      IsSimulatedDevice(path, DoctorRootsFromEnvironment().proc))
    return "";
  return path;
}

bool CVelProgrammerDlg::StandInConfirmed() {
  if (!m_comboPort.IsAttached()) m_comboPort.Attach(&m_view);
  std::string name;
  if (m_comboPort.GetLBText(m_comboPort.GetCurSel(), name) == CB_ERR) return true;
  const std::string path = StandInNeedsConsent(m_run.Firmware(), name, m_ports);
  return path.empty() || m_view.AskYesNo(StandInWarning(name, path), kAppCaption);
}

void CVelProgrammerDlg::OnBnClickedStart() {
  if (!StandInConfirmed()) return;
  // Without a port nothing starts, so the status line keeps what it said.
  if (!m_comboPort.IsAttached()) m_comboPort.Attach(&m_view);
  if (m_comboPort.GetCurSel() < 0) {
    ConnectSelectedPort();  // says "Please select a communication port."
    m_view.OnRunEnd(RunKind::Programming, RunOutcome::PortUnavailable, kTextSelectPort);
    return;
  }
  m_run.PrepareProgramming();
  const int connected = ConnectSelectedPort();
  if (connected == CONNECT_NO_SELECTION) {
    LockRunSettings(false);
    m_view.OnRunEnd(RunKind::Programming, RunOutcome::PortUnavailable, kTextSelectPort);
    return;
  }
  if (connected == 0) {
    LockRunSettings(true);
    m_run.StartProgramming({m_nAddress, m_bAutoUpdate != 0, m_nTarget});
  } else {
    LockRunSettings(false);
    PortUnavailable(RunKind::Programming);
  }
  UpdateData(false);
}

void CVelProgrammerDlg::OnBnClickedStatus() {
  // The button is off during a programming run; a click that still comes
  // (a queued event, a script) must not break the run.
  if (m_run.Programming()) return;
  const int connected = ConnectSelectedPort();
  if (connected == CONNECT_NO_SELECTION) {
    m_view.OnRunEnd(RunKind::StatusQuery, RunOutcome::PortUnavailable, kTextSelectPort);
    return;
  }
  if (connected == 0)
    m_run.StartStatusQuery(m_nAddress);
  else
    PortUnavailable(RunKind::StatusQuery);
}

void CVelProgrammerDlg::ProbePresence() {
  if (m_run.Programming()) return;
  const int connected = ConnectSelectedPort();
  if (connected == CONNECT_NO_SELECTION) {
    m_view.OnRunEnd(RunKind::PresenceProbe, RunOutcome::PortUnavailable, kTextSelectPort);
    return;
  }
  if (connected == 0)
    m_run.StartPresenceProbe(m_nAddress);
  else
    m_view.OnRunEnd(RunKind::PresenceProbe, RunOutcome::PortUnavailable,
                    m_strPortName + kTextNotAvailable);
}
