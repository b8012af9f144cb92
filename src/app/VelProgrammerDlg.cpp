#include "app/VelProgrammerDlg.h"

#include "app/resource.h"
#include "programming/RunText.h"

namespace {

SessionSetup SessionFor(DialogSetup& setup) {
  SessionSetup session;
  session.ports = setup.ports;
  // The caller keeps the set alive as long as the dialog.
  if (setup.firmware != nullptr)
    session.firmware =
        std::shared_ptr<const FirmwareSet>(setup.firmware, [](const FirmwareSet*) {});
  session.link = std::move(setup.link);
  return session;
}

MsgIcon IconFor(Severity severity) {
  switch (severity) {
    case Severity::Error:
      return MsgIcon::Error;
    case Severity::Warning:
      return MsgIcon::Warning;
    case Severity::Information:
      return MsgIcon::Information;
  }
  return MsgIcon::Error;
}

}  // namespace

CVelProgrammerDlg::CVelProgrammerDlg(DialogView& view, TimerHost& timers, UiThread& ui,
                                     DialogSetup setup)
    : m_hIcon(IDR_MAINFRAME),
      m_view(view),
      m_listPortsAtStart(setup.listPortsAtStart),
      m_session(*this, timers, ui, SessionFor(setup)) {}

CVelProgrammerDlg::~CVelProgrammerDlg() = default;

void CVelProgrammerDlg::AppendLog(std::string text) {
  // Every entry starts on a new line, so the pane's first line stays empty.
  m_editLog.Attach(&m_view);
  m_editLog.AppendAtEnd("\r\n" + text);
}

void CVelProgrammerDlg::MessageBox(const std::string& text, MsgIcon icon) {
  m_view.MessageBox(text, kAppCaption, icon);
}

void CVelProgrammerDlg::OnTimer(unsigned id) { m_session.OnTimer(id); }

// --- SessionObserver ---

void CVelProgrammerDlg::OnStatus(const std::string& text) {
  m_strStatus = text;
  UpdateData(false);
}

void CVelProgrammerDlg::OnLog(const std::string& text) {
  // The pane's own line breaks.
  std::string pane;
  for (char c : text) pane += c == '\n' ? std::string("\r\n") : std::string(1, c);
  AppendLog(pane);
}

void CVelProgrammerDlg::OnMessage(const std::string& text, Severity severity,
                                  const std::string& caption) {
  m_view.MessageBox(text, caption, IconFor(severity));
}

void CVelProgrammerDlg::OnEnd(RunKind kind, RunOutcome outcome, const std::string& text) {
  if (outcome == RunOutcome::PortUnavailable && kind != RunKind::PresenceProbe &&
      text != kTextSelectPort) {
    // The port that failed is no longer the choice.
    m_comboPort.SetCurSel(-1);
    UpdateData(true);
  }
}

void CVelProgrammerDlg::OnAddress(int address) {
  m_nAddress = address;
  UpdateData(false);
}

void CVelProgrammerDlg::OnSettingsLock(bool locked) {
  m_view.EnableRunSettings(!locked);
  // The radios serve only when Automatic Update is off.
  m_view.EnableTargetRadios(!locked && m_bAutoUpdate == 0);
}

bool CVelProgrammerDlg::Confirm(const std::string& text) {
  return m_view.AskYesNo(text, kAppCaption);
}
