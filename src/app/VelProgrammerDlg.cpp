#include "app/VelProgrammerDlg.h"

#include "app/resource.h"
#include "programming/RunText.h"
#include "serial/SerialPort.h"

namespace {

std::unique_ptr<ByteLink> LinkFor(DialogSetup& setup) {
  if (setup.link) return std::move(setup.link);
  return std::make_unique<CSerialPort>(setup.ports);
}

}  // namespace

CVelProgrammerDlg::CVelProgrammerDlg(DialogView& view, TimerHost& timers, UiThread& ui,
                                     DialogSetup setup)
    : m_hIcon(IDR_MAINFRAME),
      m_view(view),
      m_timers(timers),
      m_ui(ui),
      m_ports(setup.ports),
      m_listPortsAtStart(setup.listPortsAtStart),
      m_explainOpenFailure(setup.explainOpenFailure),
      m_link(LinkFor(setup)),
      m_run(setup.firmware != nullptr ? *setup.firmware : FirmwareSet::Builtin(), *this, timers) {}

CVelProgrammerDlg::~CVelProgrammerDlg() = default;

void CVelProgrammerDlg::AppendLog(std::string text) {
  // Every entry starts on a new line, so the pane's first line stays empty.
  m_editLog.Attach(&m_view);
  m_editLog.AppendAtEnd("\r\n" + text);
}

void CVelProgrammerDlg::MessageBox(const std::string& text, MsgIcon icon) {
  m_view.MessageBox(text, kAppCaption, icon);
}

void CVelProgrammerDlg::RingDoorbell(ByteLink& link) {
  // A ring still queued when the dialog is gone must not reach its link.
  std::weak_ptr<int> alive = m_alive;
  m_ui.Post([alive, &link] {
    if (alive.lock()) link.DeliverPending();
  });
}

void CVelProgrammerDlg::OnBytes(const uint8_t* bytes, size_t count) { m_run.OnBytes(bytes, count); }

int CVelProgrammerDlg::OnSerialRxChar(uint8_t byte) {
  m_run.OnBytes(&byte, 1);
  return 0;
}

void CVelProgrammerDlg::OnLineLost(int) {
  // An unplugged device ends what runs on it now, not when its timers run out.
  m_run.OnLineLost(m_strPortName + kTextDisconnected);
}

void CVelProgrammerDlg::OnTimer(unsigned id) { m_run.OnTimer(id); }

// --- RunSink ---

int CVelProgrammerDlg::SendFrame(const uint8_t* bytes, size_t count) {
  return m_link->QueueBytes(bytes, static_cast<int>(count));
}

void CVelProgrammerDlg::ClosePort() { m_link->Close(); }

void CVelProgrammerDlg::ShowStatus(const std::string& status) {
  m_strStatus = status;
  UpdateData(false);
}

void CVelProgrammerDlg::OnDeviceAddress(int address) {
  m_nAddress = address;
  UpdateData(false);
}

void CVelProgrammerDlg::Log(const std::string& text) { AppendLog(text); }

void CVelProgrammerDlg::Alert(const std::string& text) { MessageBox(text, MsgIcon::Error); }

void CVelProgrammerDlg::OnRunStage(int stage) { m_view.OnRunStage(stage); }

void CVelProgrammerDlg::OnRunProgress(int stage, int pagesDone, int pagesTotal) {
  m_view.OnRunProgress(stage, pagesDone, pagesTotal);
}

void CVelProgrammerDlg::OnRunEnd(RunKind kind, RunOutcome outcome, const std::string& text) {
  if (kind == RunKind::Programming) LockRunSettings(false);
  m_view.OnRunEnd(kind, outcome, text);
}
