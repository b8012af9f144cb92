// The programming run started by Start: search, handshake, paging, the pause
// between stages and the wait for the DSP/ARM, all driven by timers and by the
// device's replies.
#include <cstdio>
#include <string>

#include "app/VelProgrammerDlg.h"
#include "firmware/Firmware.h"
#include "programming/RunText.h"
#include "programming/Timers.h"
#include "protocol/Messages.h"

namespace {

constexpr int kSearchLimit = 100;  // ticks after which the search gives up
constexpr int kModeLimit = 5;      // programming-mode or ACK messages
constexpr int kPageLimit = 25;     // handshake resends plus page resends
constexpr int kDspWaitLimit = 60;  // seconds of the DSP/ARM wait, less what paging used
constexpr int kLastImageByte = 0x3FFFF;

// Slot order in which Start loads the texts: the DSP image last, so that
// m_pImage and m_nImageLength describe it afterwards.
constexpr int kLoadOrder[] = {IMAGE_ATMEGA_V2, IMAGE_ARM_V2, IMAGE_ATMEGA_V1, IMAGE_DSP_V1};

}  // namespace

// The page loop ends at the selected image's own length; m_nImageLength only
// describes the image loaded last.
int32_t CVelProgrammerDlg::SelectedImageLength() const {
  for (const ImageInfo& info : kImageCatalogue)
    if (m_pImage != nullptr && m_pImage == FirmwareImage(info.slot))
      return m_nSlotLength[static_cast<size_t>(info.slot - IMAGE_DSP_V1)];
  return m_nImageLength;
}

void CVelProgrammerDlg::StopRunTimers() {
  for (const TimerInfo& t : kTimers) m_timers.KillTimer(t.id);
}

void CVelProgrammerDlg::EndRun(RunOutcome outcome, const std::string& text) {
  m_view.OnRunEnd(m_bStatusDetail ? RunKind::StatusQuery : RunKind::Programming, outcome, text);
}

void CVelProgrammerDlg::FailRun(const char* logText) {
  m_strStatus = kTextError;
  AppendLog(logText);
  m_port.Close();
  EndRun(RunOutcome::Failure, logText);
}

void CVelProgrammerDlg::OnBnClickedStart() {
  // Timers of an earlier run or query would otherwise keep sending into this one.
  StopRunTimers();

  for (int slot : kLoadOrder) LoadHexImage(slot);

  m_nTries = 0;
  m_bStatusDetail = 0;
  m_strStatus = kTextSearching;
  UpdateData(false);

  const int connected = ConnectSelectedPort();
  if (connected == CONNECT_NO_SELECTION) {
    EndRun(RunOutcome::PortUnavailable, kTextSelectPort);
    return;
  }
  if (connected == 0) {
    if (m_bAutoUpdate != 0)
      m_nStage = 0;
    else
      m_nStage = m_nTarget != 0 ? 1 : 0;
    m_view.OnRunStage(m_nStage);
    m_timers.SetTimer(TIMER_SEARCH, TimerPeriod(TIMER_SEARCH));
    SendSearch();
  } else {
    const std::string text = m_strPortName + kTextNotAvailable;
    m_comboPort.SetCurSel(-1);
    UpdateData(true);
    AppendLog(text);
    EndRun(RunOutcome::PortUnavailable, text);
  }
  UpdateData(false);
}

void CVelProgrammerDlg::SendSearch() {
  LinkFrame frame = BuildSearch(static_cast<uint8_t>(m_nAddress));
  m_bAsciiMode = 0;
  SendFrame(frame, true);
  if (!m_strStatus.empty()) m_strStatus.pop_back();
  m_strStatus += "->";
  UpdateData(false);
}

void CVelProgrammerDlg::SendProgramMode() {
  LinkFrame frame = BuildProgramMode(static_cast<uint8_t>(m_nAddress));
  SendFrame(frame, true);
  m_strStatus = FormatText("Sending programming mode %d", m_nTries);
  UpdateData(false);
}

void CVelProgrammerDlg::SendAck() {
  LinkFrame frame = BuildAck(static_cast<uint8_t>(m_nAddress), m_nAux);
  SendFrame(frame, false);
  m_strStatus = FormatText("Sending ACK %d", m_nTries);
  UpdateData(false);
}

int CVelProgrammerDlg::OnSerialRxChar(uint8_t byte) {
  if (m_bAsciiMode == 1)
    OnAsciiByte(byte);
  else
    OnBinaryByte(byte);
  return 0;
}

void CVelProgrammerDlg::OnDeviceReply() {
  switch (m_rxFrame.payload[0]) {
    case CMD_MODE_REPLY: {
      uint8_t source = 0;
      std::string identity;
      if (!ReadModeReply(m_rxFrame, source, identity)) return;  // too short to name a device
      OnDeviceIdentity();
      if (m_bDeviceValid == 0) {
        // Nothing will be sent to this device: end the run now rather than
        // searching on until the limit.
        m_timers.KillTimer(TIMER_SEARCH);
        m_port.Close();
        EndRun(RunOutcome::Failure, kTextInvalidDevice);
        return;
      }
      m_nTries = 0;
      if (m_nStage == 1)
        SendProgramMode();
      else
        SendAck();
      m_timers.KillTimer(TIMER_SEARCH);
      m_timers.SetTimer(TIMER_MODE, TimerPeriod(TIMER_MODE));
      break;
    }
    case CMD_PAGE_REQUEST: {
      uint16_t page = 0;
      uint8_t half = 0;
      if (!ReadPageRequest(m_rxFrame, page, half)) return;
      m_timers.KillTimer(TIMER_MODE);
      m_timers.SetTimer(TIMER_PAGE, TimerPeriod(TIMER_PAGE));
      m_nHalf = half;
      m_wPage = page;
      SendPage();
      break;
    }
    case CMD_MODE_REQUEST:
      if (!ReadModeRequest(m_rxFrame)) return;
      m_strStatus = kTextModeRequest;
      AppendLog(kTextModeRequest);
      UpdateData(false);
      SendSearch();
      break;
    default:
      break;
  }
}

void CVelProgrammerDlg::SendPage() {
  uint8_t data[PAGE_DATA_BYTES];
  m_wPageSize = 128;
  const int base = m_wPage * m_wPageSize + m_nHalf * PAGE_DATA_BYTES;
  bool pastFlash = false;
  for (int i = 0; i < PAGE_DATA_BYTES; ++i) {
    const int p = base + i;
    if (p <= kLastImageByte && m_pImage != nullptr) {
      data[i] = m_pImage[p];
    } else {
      data[i] = 0xFF;  // never an undefined byte on the wire
      pastFlash = pastFlash || p > kLastImageByte;
    }
  }
  if (pastFlash) {
    m_strStatus = kTextFlashSyntax;
    m_timers.KillTimer(TIMER_PAGE);
    UpdateData(false);
  }
  if (m_nHalf == 0) {
    m_strStatus = FormatText("Programming address %d", m_wPage * m_wPageSize);
    UpdateData(false);
  }

  const int32_t end = SelectedImageLength();
  const int pagesTotal = (end + m_wPageSize - 1) / m_wPageSize;
  uint16_t page = m_wPage;
  if (m_wPage * m_wPageSize >= end) {
    page = PAGE_END_MARKER;
    const char* text;
    bool finished = false;
    if (m_nStage == 1) {
      m_bAsciiMode = 1;
      m_timers.SetTimer(TIMER_DSP_WAIT, TimerPeriod(TIMER_DSP_WAIT));
      text = kTextDspProgramming;
    } else if (m_bAutoUpdate != 0) {
      m_timers.SetTimer(TIMER_STAGE2, TimerPeriod(TIMER_STAGE2));
      text = kTextAtmegaWait;
    } else {
      text = kTextAtmegaDone;
      finished = true;
    }
    m_strStatus = text;
    AppendLog(text);
    m_timers.KillTimer(TIMER_PAGE);
    m_view.OnRunProgress(m_nStage, pagesTotal, pagesTotal);
    LinkFrame frame = BuildPageData(static_cast<uint8_t>(m_nAddress), m_nAux, page, m_nHalf, data);
    SendFrame(frame, false);
    UpdateData(false);
    if (finished) EndRun(RunOutcome::Success, text);
    return;
  }

  m_view.OnRunProgress(m_nStage, m_wPage + m_nHalf, pagesTotal);
  LinkFrame frame = BuildPageData(static_cast<uint8_t>(m_nAddress), m_nAux, page, m_nHalf, data);
  SendFrame(frame, false);
  UpdateData(false);
}

void CVelProgrammerDlg::OnTimer(unsigned id) {
  switch (id) {
    case TIMER_SEARCH:
      if (m_nTries > kSearchLimit) {
        m_timers.KillTimer(TIMER_SEARCH);
        FailRun(kTextNoDevice);
      } else {
        ++m_nTries;
        SendSearch();
      }
      break;
    case TIMER_MODE:
      if (++m_nTries < kModeLimit) {
        if (m_nStage == 1)
          SendProgramMode();
        else
          SendAck();
      } else {
        m_timers.KillTimer(TIMER_PAGE);
        m_timers.KillTimer(TIMER_MODE);
        FailRun(m_nStage == 1 ? kTextDspArmFailed : kTextAvrFailed);
      }
      break;
    case TIMER_PAGE:
      if (++m_nTries < kPageLimit) {
        SendPage();
      } else {
        m_timers.KillTimer(TIMER_PAGE);
        m_timers.KillTimer(TIMER_MODE);
        FailRun(m_nStage == 1 ? kTextDspFailed : kTextAvrFailed);
      }
      break;
    case TIMER_DSP_WAIT:
      if (++m_nTries < kDspWaitLimit) {
        m_strStatus += ".";
      } else {
        m_timers.KillTimer(TIMER_DSP_WAIT);
        m_bAsciiMode = 0;
        FailRun(m_nStage == 1 ? kTextDspFailed : kTextAvrFailed);
      }
      break;
    case TIMER_STAGE2:
      m_timers.KillTimer(TIMER_STAGE2);
      m_nStage = 1;
      m_view.OnRunStage(m_nStage);
      m_timers.SetTimer(TIMER_SEARCH, TimerPeriod(TIMER_SEARCH));
      SendSearch();
      break;
    case TIMER_STATUS:
      m_timers.KillTimer(TIMER_STATUS);
      FailRun(kTextNoAnswer);
      break;
    default:
      break;
  }
  UpdateData(false);
}
