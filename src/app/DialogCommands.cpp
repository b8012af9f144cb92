// Start, Status and the port they work on.
#include "app/VelProgrammerDlg.h"
#include "doctor/PortDoctor.h"
#include "programming/RunText.h"

int CVelProgrammerDlg::RefreshPortList() {
  if (!m_comboPort.IsAttached()) m_comboPort.Attach(&m_view);
  m_comboPort.ResetContent();
  int count = 0;
  for (const PortInfo& port : ListablePorts(m_session.Ports(), LinuxRootsFromEnvironment().sysfs)) {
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

bool CVelProgrammerDlg::SelectedPort(std::string& name) {
  if (!m_comboPort.IsAttached()) m_comboPort.Attach(&m_view);
  return m_comboPort.GetLBText(m_comboPort.GetCurSel(), name) != CB_ERR;
}

Target CVelProgrammerDlg::ChosenTarget() const {
  if (m_bAutoUpdate != 0) return Target::Automatic;
  return m_nTarget != 0 ? Target::DspArm : Target::Atmega;
}

void CVelProgrammerDlg::OnBnClickedStart() {
  std::string name;
  // Without a port nothing starts, so the status line keeps what it said.
  if (!SelectedPort(name))
    name.clear();
  else
    m_strPortName = name;
  const ProgramRequest request{name, m_nAddress, ChosenTarget()};
  if (m_unitStart && !name.empty())
    m_unitStart(request);
  else
    m_session.Program(request);
  UpdateData(false);
}

void CVelProgrammerDlg::OnBnClickedStatus() {
  // The button is off during a programming run; a click that still comes
  // (a queued event, a script) must not break the run.
  if (m_session.Run().Programming()) return;
  std::string name;
  if (SelectedPort(name))
    m_strPortName = name;
  else
    name.clear();
  m_session.QueryStatus(name, m_nAddress);
  UpdateData(false);
}
