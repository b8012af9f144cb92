// The status query started by Status, and the handling of the device's ASCII
// reports, which also end the DSP/ARM stage of a programming run.
#include <string>

#include "app/VelProgrammerDlg.h"
#include "programming/RunText.h"
#include "programming/Timers.h"
#include "protocol/Messages.h"

void CVelProgrammerDlg::OnBnClickedStatus() {
  const int connected = ConnectSelectedPort();
  if (connected == CONNECT_NO_SELECTION) {
    m_view.OnRunEnd(RunKind::StatusQuery, RunOutcome::PortUnavailable, kTextSelectPort);
    return;
  }
  if (connected == 0) {
    m_bStatusDetail = 1;
    SendStatusRequest();
    return;
  }
  const std::string text = m_strPortName + kTextNotAvailable;
  m_comboPort.SetCurSel(-1);
  UpdateData(true);
  AppendLog(text);
  m_view.OnRunEnd(RunKind::StatusQuery, RunOutcome::PortUnavailable, text);
}

void CVelProgrammerDlg::SendStatusRequest() {
  const LinkFrame frame = BuildStatusRequest(static_cast<uint8_t>(m_nAddress));
  m_bAsciiMode = 1;
  SendAsciiFrame(frame);
  m_timers.SetTimer(TIMER_STATUS, TimerPeriod(TIMER_STATUS));
  m_strStatus = kTextRequesting;
  AppendLog(kTextRequesting);
  UpdateData(false);
}

void CVelProgrammerDlg::OnAsciiFrame() {
  StatusReport report{};
  uint8_t bits = 0;
  const bool isReport = m_rxFrame.type == TYPE_STATUS_REPORT;
  const bool isIo = m_rxFrame.type == TYPE_IO_REPORT;
  // A report too short for its layout is dropped like a frame that did not
  // decode: none of its fields would be new.
  if (isReport && !ReadStatusReport(m_rxFrame, m_nRxDataCount, report)) return;
  if (isIo && !ReadIoReport(m_rxFrame, m_nRxDataCount, bits)) return;

  m_port.Close();
  if (!isReport && !isIo) return;  // the wait runs on into its time-out

  std::string text;
  RunOutcome outcome = RunOutcome::Success;
  if (isReport) {
    const int a0 = report.atmega[0], a1 = report.atmega[1], a2 = report.atmega[2];
    const int d0 = report.dsp[0], d1 = report.dsp[1];
    const int letter = static_cast<unsigned char>(report.dspLetter);
    if (m_bStatusDetail == 0) {
      text = FormatText("ATMega version %d.%d.%d;\r\nDSP/ARM version %d.%d.%c;\r\nSuccessful.", a0,
                        a1, a2, d0, d1, letter);
      m_strStatus = kTextSuccessful;
    } else {
      const int voltage = report.voltage, tuning = report.tuning;
      text = FormatText("ATMega version %d.%d.%d;\r\nDSP/ARM version %d.%d.%c;  Voltage=%d  Tuning=%d",
                        a0, a1, a2, d0, d1, letter, voltage, tuning);
      m_strStatus = FormatText(
          "ATMega version %d.%d.%d; DSP/ARM version %d.%d.%c;  Voltage=%d  Tuning=%d", a0, a1, a2,
          d0, d1, letter, voltage, tuning);
    }
  } else {
    text = FormatText("In 1 = %d,  In 2 = %d,   Out 1 = %d,   Out 2 = %d", (bits >> 4) & 1,
                      (bits >> 5) & 1, bits & 1, (bits >> 1) & 1);
    // A programming run that ends on an input/output report has not
    // confirmed its new firmware.
    if (m_bStatusDetail == 0) outcome = RunOutcome::Failure;
  }
  m_timers.KillTimer(TIMER_DSP_WAIT);
  m_timers.KillTimer(TIMER_STATUS);
  m_bAsciiMode = 0;
  AppendLog(text);
  UpdateData(false);
  EndRun(outcome, text);
}
