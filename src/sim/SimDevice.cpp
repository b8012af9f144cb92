/*
 * Plays the device's side of a firmware transfer. OnBytes pushes each byte into the receiver, a
 * completed frame is checked and dispatched to a handler, and the handler moves the phase and
 * queues chunks that the caller fetches with TakeOutput. The caller must report each written chunk
 * to OnChunkWritten, because the retry timer of a page request starts there. OnTime fires the
 * deadlines that NextDeadline announces: the end of programming, the quiet end of a run, request
 * retries, and the coming and going of fixture units. The handlers share m_phase, m_stage, m_page
 * and m_half, which together say what is asked for next.
 */
#include "sim/SimDevice.h"

#include <algorithm>
#include <utility>

#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"

namespace {

const char* const IDENTITIES[] = {"ATMega32  VANTO", "ATMega32 VANTO2"};
const char* const ACCOUNT_NAMES[ACCOUNT_COUNT] = {"idle", "atmega", "dsp", "arm"};

}  // namespace

const char* AccountName(int account) { return ACCOUNT_NAMES[account]; }

// The first row whose type and command match decides; a wrong length or prefix is then counted
// instead of trying further rows. Page data has no counter here because OnPageData splits it into
// end markers and data.
const SimDevice::HostMessage SimDevice::HOST_MESSAGES[] = {
    {TYPE_PROGRAM, CMD_SEARCH, true, 1, &SimCounts::search, &SimDevice::OnSearch},
    {TYPE_PROGRAM, CMD_PROGRAM_MODE, true, 2, &SimCounts::programMode, &SimDevice::OnProgramMode},
    {TYPE_ACK, -1, false, 0, &SimCounts::ack, &SimDevice::OnAck},
    {TYPE_PROGRAM, CMD_PAGE_DATA, false, 4 + PAGE_DATA_BYTES, nullptr, &SimDevice::OnPageData},
};

SimDevice::SimDevice(const SimOptions& options, int64_t startUs)
    : m_options(options),
      m_flash{FlashModel(PROC_ATMEGA), FlashModel(PROC_DSP), FlashModel(PROC_ARM)} {
  if (options.absentMs >= 0) {  // the fixture starts empty
    m_present = false;
    m_arriveDueUs = startUs + int64_t{options.absentMs} * 1000;
    // Unit 1 is still to come, but its faults and identity are set now; unitsArrived stays 0 until
    // OnTime brings the unit in.
    TakeFaultsOf(1);
  } else {
    OnUnitArrived();
  }
}

void SimDevice::OnUnitArrived() {
  ++m_counts.unitsArrived;
  TakeFaultsOf(m_counts.unitsArrived);
}

void SimDevice::TakeFaultsOf(uint64_t unit) {
  m_faults.TakeFaultsOf(unit);
  const SimFaults& faults = m_faults.Active();
  m_identity = faults.identitySet ? faults.identity : IDENTITIES[m_options.generation == 2 ? 1 : 0];
}

void SimDevice::OnUnitLeft() {
  ++m_counts.unitsLeft;
  ResetRun();
}

// What a unit that was taken away forgets: its run and half-read frames.
void SimDevice::ResetRun() {
  if (m_phase != PHASE_HUNG_UP) m_phase = PHASE_IDLE;
  m_finishDueUs = SIM_NEVER;
  m_runIdleDueUs = SIM_NEVER;
  m_awaitingAnswer = false;
  m_retries = 0;
  m_firstSearchOfRun = true;
  m_receiver.Reset();
}

std::vector<SimChunk> SimDevice::TakeOutput() { return std::exchange(m_output, {}); }
std::vector<SimEvent> SimDevice::TakeEvents() { return std::exchange(m_events, {}); }

int64_t SimDevice::NextDeadline() const {
  return std::min({m_finishDueUs, m_runIdleDueUs, RetryDue(), m_arriveDueUs, m_leaveDueUs});
}

int64_t SimDevice::RetryDue() const {
  // The timer runs only when a request has left completely and no newer one is queued. A request
  // written at 1,000,000 us is due again at 1,300,000; after three retries the result is
  // SIM_NEVER.
  const bool waiting = m_phase == PHASE_PAGING && m_awaitingAnswer && m_unwrittenRequests == 0;
  return waiting && m_retries < SIM_REQUEST_RETRIES ? m_requestWrittenUs + REQUEST_RETRY_US
                                                    : SIM_NEVER;
}

int SimDevice::Account() const { return m_phase == PHASE_IDLE ? ACCOUNT_IDLE : AccountOf(m_stage); }

int64_t SimDevice::ReplyDue(int64_t nowUs) const {
  int64_t due = nowUs;
  if (m_options.baud > 0) {
    // At 10 bits a byte, 100 bytes at 115200 baud take 100 * 10,000,000 / 115200 = 8680 us,
    // counted from the frame's first byte. The reply waits for that moment or for now, whichever
    // is later.
    const int64_t wireUs =
        static_cast<int64_t>(m_receiver.FrameBytes()) * 10'000'000 / m_options.baud;
    due = std::max(due, m_receiver.FrameFirstUs() + wireUs);
  }
  return due + int64_t{m_faults.Active().delayMs} * 1000;
}

// ---------------------------------------------------------------- receiving

void SimDevice::OnBytes(const uint8_t* data, size_t size, int64_t nowUs) {
  // The phase is tested at each byte because a page in this same buffer can trigger the hangup
  // fault; the bytes after it are neither read nor counted.
  for (size_t i = 0; i < size && m_phase != PHASE_HUNG_UP; ++i) {
    // Counted before Push, so the bytes of a frame that begins a stage go to the account in force
    // before it.
    ++m_counts.bytesIn[Account()];
    switch (m_receiver.Push(data[i], nowUs)) {
      case DeviceReceiver::Taken::Ascii:
        OnAsciiFrame(nowUs);
        break;
      case DeviceReceiver::Taken::Binary:
        OnBinaryFrame(nowUs);
        break;
      case DeviceReceiver::Taken::Nothing:
        break;
    }
  }
}

void SimDevice::OnAsciiFrame(int64_t nowUs) {
  if (m_faults.DropReceived()) return;
  LinkFrame frame{};
  int pairs = 0;
  if (!m_receiver.DecodeAscii(frame, pairs)) return;
  if (!AddressTaken(frame.destination, frame.source) || TakenWhileAbsent()) return;
  if (frame.type != TYPE_STATUS_REQUEST) {
    ++m_counts.otherType;
    return;
  }
  if (pairs != 3) {  // the request carries no data
    ++m_counts.badLength;
    return;
  }
  ++m_counts.statusRequest;
  OnStatusRequest(ReplyDue(nowUs));
}

void SimDevice::OnBinaryFrame(int64_t nowUs) {
  if (m_faults.DropReceived()) return;
  LinkFrame frame{};
  if (!m_receiver.DecodeBinary(frame)) return;
  if (!AddressTaken(frame.destination, frame.source)) return;
  const bool prefixed = m_receiver.Prefixed();
  if (prefixed && m_receiver.HeaderAddress() != frame.destination) {
    ++m_counts.badAddress;
    return;
  }
  if (TakenWhileAbsent()) return;
  for (const HostMessage& message : HOST_MESSAGES) {
    if (frame.type != message.type) continue;
    // A negative command matches on type alone. The length is tested first so that an empty
    // payload is not read.
    if (message.command >= 0 && (frame.length == 0 || frame.payload[0] != message.command)) {
      continue;
    }
    if (frame.length != message.length) {
      ++m_counts.badLength;
    } else if (message.prefixed != prefixed) {
      ++m_counts.badHeader;
    } else {
      if (message.counter != nullptr) ++(m_counts.*message.counter);
      (this->*message.handler)(frame, nowUs, ReplyDue(nowUs));
    }
    return;
  }
  ++m_counts.otherType;
}

// An empty fixture hears the frame and nothing answers it.
bool SimDevice::TakenWhileAbsent() {
  if (m_present) return false;
  ++m_counts.ignoredAbsent;
  return true;
}

bool SimDevice::AddressTaken(uint8_t destination, uint8_t source) {
  if (source == HOST_ADDRESS && (!m_options.strictAddress || destination == m_options.address)) {
    return true;
  }
  ++m_counts.badAddress;
  return false;
}

// ---------------------------------------------------------------- the device

void SimDevice::OnSearch(const LinkFrame&, int64_t, int64_t dueUs) {
  // While the DSP or ARM programs itself, a search goes unanswered and the phase stays, so the
  // pending finish still completes the run.
  if (m_phase == PHASE_FINISHING) {
    ++m_counts.ignoredBusy;
    return;
  }
  if (m_phase != PHASE_IDLE) m_phase = PHASE_IDLE;  // the host started over
  // A search after the ATmega stage shows that the host is still there, so the silence timer must
  // not end the run.
  m_runIdleDueUs = SIM_NEVER;
  const uint8_t address = static_cast<uint8_t>(m_options.address);
  if (m_faults.Active().modeRequest && m_firstSearchOfRun) {
    SendBinary(BuildModeRequest(address), dueUs, &SimCounts::modeRequests);
  }
  m_firstSearchOfRun = false;
  SendBinary(BuildModeReply(address, m_identity), dueUs, &SimCounts::modeReplies);
}

void SimDevice::OnAck(const LinkFrame&, int64_t, int64_t dueUs) { OnHandshake(PROC_ATMEGA, dueUs); }

void SimDevice::OnProgramMode(const LinkFrame&, int64_t, int64_t dueUs) {
  OnHandshake(m_options.generation == 2 ? PROC_ARM : PROC_DSP, dueUs);
}

// A stage that is already paging is not begun again: its current page is asked for once more and
// the flash keeps its contents. A repeated handshake for a stalled stage gets no answer, while one
// for another stage begins that stage even in the middle of paging.
void SimDevice::OnHandshake(SimProcessor processor, int64_t dueUs) {
  if (m_phase == PHASE_FINISHING) {
    ++m_counts.ignoredBusy;
  } else if (m_phase == PHASE_REFUSED) {
    ++m_counts.ignoredRefused;
  } else if (m_phase == PHASE_PAGING && m_stage == processor) {
    RequestPage(dueUs);  // the host has not heard the request
  } else if (m_phase != PHASE_STALLED || m_stage != processor) {
    if (m_faults.Active().refuseAtHandshake) {
      m_stage = processor;
      Refuse(dueUs);
    } else {
      BeginStage(processor, dueUs);
    }
  }
}

void SimDevice::BeginStage(SimProcessor processor, int64_t dueUs) {
  m_flash[processor].Erase();
  m_stage = processor;
  m_phase = PHASE_PAGING;
  m_page = 0;
  m_half = 0;
  // The end marker stands for no previous page: OnPageData handles end markers before it compares
  // with m_prevPage, so no answer matches it.
  m_prevPage = PAGE_END_MARKER;
  m_faults.OnStageBegun();
  m_retries = 0;
  // Without this the timer from the ATmega stage would complete the run while the next stage is
  // paging.
  m_runIdleDueUs = SIM_NEVER;
  m_firstSearchOfRun = false;
  ++m_counts.stagesBegun[processor];
  RequestPage(dueUs);
}

void SimDevice::OnPageData(const LinkFrame& frame, int64_t nowUs, int64_t dueUs) {
  PageData page{};
  if (!ReadPageData(frame, page)) {
    ++m_counts.badLength;
    return;
  }
  // LoseEndMarker is asked last, so only a marker that would end a stage can use up one of the
  // losses.
  if (page.page == PAGE_END_MARKER && m_phase == PHASE_PAGING && m_faults.LoseEndMarker()) {
    // Never heard: the request stays unanswered and is asked again, however
    // often the marker is lost.
    m_retries = 0;
    return;
  }
  ++(page.page == PAGE_END_MARKER ? m_counts.endMarker : m_counts.pageData);
  // Whatever page it names, an answer stops the retry timer. No turnaround is recorded when its
  // first byte came before the request had gone out, since it answers something earlier.
  if (m_awaitingAnswer) {
    m_awaitingAnswer = false;
    m_retries = 0;
    const int64_t firstUs = m_receiver.FrameFirstUs();
    if (firstUs >= m_requestWrittenUs)
      m_counts.turnaroundUs.push_back(firstUs - m_requestWrittenUs);
  }
  if (m_phase == PHASE_FINISHING) {
    ++m_counts.ignoredBusy;
  } else if (m_phase == PHASE_REFUSED) {
    ++m_counts.ignoredRefused;
  } else if (m_phase != PHASE_PAGING) {
    ++m_counts.unexpectedPageData;
  } else if (page.page == PAGE_END_MARKER) {
    EndStage(dueUs);
  } else if (page.page == m_page && page.half == m_half) {
    StorePage(page.data, dueUs);
  } else {
    ++(page.page == m_prevPage && page.half == m_prevHalf ? m_counts.repeatedAnswers
                                                          : m_counts.otherPageAnswers);
    // With the request written at 1,000,000 us, a repeat at 1,040,000 is only counted, and one at
    // 1,080,000 sends the request again. A request still queued is not doubled.
    if (m_unwrittenRequests == 0 && nowUs - m_requestWrittenUs >= REQUEST_RESEND_US) {
      RequestPage(dueUs);
    }
  }
}

// Takes the half page asked for and asks for the next one. The end of the image is known only from
// the host's end marker, so a write outside the flash is counted and paging goes on.
void SimDevice::StorePage(const uint8_t* data, int64_t dueUs) {
  if (m_flash[m_stage].WriteHalfPage(m_page, m_half, data) == FLASH_WRITTEN) {
    ++m_counts.halfPagesWritten[m_stage];
  } else {
    ++m_counts.outOfRangeWrites[m_stage];
    const bool blank =
        std::all_of(data, data + HALF_PAGE_BYTES, [](uint8_t b) { return b == FLASH_ERASED; });
    if (!blank) ++m_counts.outOfRangeData[m_stage];
  }
  m_prevPage = m_page;
  m_prevHalf = m_half;
  if (m_half == 0) {
    m_half = 1;
    RequestPage(dueUs);
    return;
  }
  switch (m_faults.AfterPageWritten(m_page)) {
    case InjectedFaults::AfterPage::HangUp:
      m_phase = PHASE_HUNG_UP;
      m_events.push_back({SIM_EVENT_HANGUP, m_stage});
      return;
    case InjectedFaults::AfterPage::Stall:
      m_phase = PHASE_STALLED;
      return;
    case InjectedFaults::AfterPage::Refuse:
      Refuse(dueUs);
      return;
    case InjectedFaults::AfterPage::Restart:
      m_page = 0;
      break;
    case InjectedFaults::AfterPage::GoOn:
      ++m_page;
      break;
  }
  m_half = 0;
  RequestPage(dueUs);
}

// An ATmega stage leaves the run open, since a second stage may follow: with dueUs at 2,000,000 us
// the run completes at 8,000,000 if no search or new stage comes. Another stage waits finishMs and
// then reports.
void SimDevice::EndStage(int64_t dueUs) {
  ++m_counts.stagesCompleted[m_stage];
  m_events.push_back({SIM_EVENT_STAGE_END, m_stage});
  if (m_stage == PROC_ATMEGA) {
    m_phase = PHASE_IDLE;
    m_runIdleDueUs = dueUs + ATMEGA_RUN_IDLE_US;
  } else {
    m_phase = PHASE_FINISHING;
    m_finishDueUs = dueUs + int64_t{m_options.finishMs} * 1000;
  }
}

// The run and unit timers are reckoned from their deadlines rather than from nowUs, so a late call
// does not shift them. The order matters: a finished run can set m_leaveDueUs and a departure sets
// m_arriveDueUs, and both are tested later in the same call.
void SimDevice::OnTime(int64_t nowUs) {
  if (m_finishDueUs <= nowUs) {
    const int64_t dueUs = m_finishDueUs;
    m_finishDueUs = SIM_NEVER;
    // Sent while the phase is still finishing, so that its bytes go to the stage's account and not
    // to idle.
    if (!m_faults.Active().noReport) SendStatusReport(dueUs);
    m_phase = PHASE_IDLE;
    CompleteRun(dueUs);
  }
  if (m_runIdleDueUs <= nowUs) {
    const int64_t dueUs = m_runIdleDueUs;
    m_runIdleDueUs = SIM_NEVER;
    CompleteRun(dueUs);
  }
  if (RetryDue() <= nowUs) {
    ++m_retries;
    RequestPage(ReplyDue(nowUs));
  }
  if (m_leaveDueUs <= nowUs) {
    m_arriveDueUs = m_leaveDueUs + int64_t{m_options.absentMs} * 1000;
    m_leaveDueUs = SIM_NEVER;
    m_present = false;
    OnUnitLeft();
    m_events.push_back({SIM_EVENT_UNIT_LEFT, m_stage});
  }
  if (m_arriveDueUs <= nowUs) {
    m_arriveDueUs = SIM_NEVER;
    m_present = true;
    OnUnitArrived();
    m_events.push_back({SIM_EVENT_UNIT_ARRIVED, m_stage});
  }
}

void SimDevice::CompleteRun(int64_t nowUs) {
  ++m_counts.runs;
  EndRun(SIM_EVENT_RUN_COMPLETE, nowUs);
}

// Instead of going on, the device answers as another device would, which the
// host must refuse; it then keeps quiet for the rest of the run.
void SimDevice::Refuse(int64_t dueUs) {
  SendBinary(
      BuildModeReply(static_cast<uint8_t>(m_options.address), m_faults.Active().refusedIdentity),
      dueUs, &SimCounts::modeReplies);
  ++m_counts.refusals;
  m_phase = PHASE_REFUSED;
  m_awaitingAnswer = false;
  EndRun(SIM_EVENT_RUN_REFUSED, dueUs);
}

void SimDevice::EndRun(SimEventKind kind, int64_t nowUs) {
  m_firstSearchOfRun = true;
  m_events.push_back({kind, m_stage});
  // A fixture's unit stays a while after its run, once.
  if (m_options.absentMs >= 0 && m_leaveDueUs == SIM_NEVER && m_present) {
    m_leaveDueUs = nowUs + int64_t{m_options.presentMs} * 1000;
  }
}

void SimDevice::OnStatusRequest(int64_t dueUs) {
  if (m_phase == PHASE_FINISHING) {
    ++m_counts.ignoredBusy;
  } else if (m_phase == PHASE_REFUSED) {
    ++m_counts.ignoredRefused;
  } else if (m_options.io >= 0) {
    SendAscii(
        BuildIoReport(static_cast<uint8_t>(m_options.address), static_cast<uint8_t>(m_options.io)),
        dueUs, &SimCounts::ioReports);
  } else if (!m_faults.Active().noReport) {
    SendStatusReport(dueUs);
  }
}

void SimDevice::SendStatusReport(int64_t dueUs) {
  const bool forced = m_options.reportVersionsSet;
  // Versions given for the report win over those read from the flash; the plain versions are used
  // where the flash records none.
  const SimVersions& given = forced ? m_options.reportVersions : m_options.versions;
  StatusReport report{};
  std::copy(std::begin(given.atmega), std::end(given.atmega), report.atmega);
  report.dsp[0] = given.dsp[0];
  report.dsp[1] = given.dsp[1];
  report.dspLetter = given.dspLetter;
  if (auto atmega = ReadAtmegaTrailerVersion(m_flash[PROC_ATMEGA]); atmega && !forced) {
    std::copy(atmega->begin(), atmega->end(), report.atmega);
  }
  if (m_options.generation == 1 && !forced) {  // the ARM image records no version at a fixed place
    if (auto dsp = ReadDspTrailerVersion(m_flash[PROC_DSP])) {
      report.dsp[0] = dsp->major;
      report.dsp[1] = dsp->minor;
      report.dspLetter = dsp->letter;
    }
  }
  report.voltage = static_cast<uint16_t>(m_options.voltage);
  report.tuning = static_cast<uint8_t>(m_options.tuning);
  SendAscii(BuildStatusReport(static_cast<uint8_t>(m_options.address), report), dueUs,
            &SimCounts::statusReports);
}

void SimDevice::RequestPage(int64_t dueUs) {
  SendBinary(BuildPageRequest(static_cast<uint8_t>(m_options.address), m_page, m_half), dueUs,
             &SimCounts::pageRequests, true);
}

// ---------------------------------------------------------------- sending

void SimDevice::SendBinary(const LinkFrame& frame, int64_t dueUs, uint64_t SimCounts::*counter,
                           bool pageRequest) {
  std::vector<uint8_t> bytes(MAX_BINARY_FRAME);
  bytes.resize(EncodeBinaryFrame(frame, bytes.data()));
  Send(std::move(bytes), false, dueUs, counter, pageRequest);
}

void SimDevice::SendAscii(const LinkFrame& frame, int64_t dueUs, uint64_t SimCounts::*counter) {
  char text[MAX_ASCII_FRAME];
  const size_t size = EncodeAsciiFrame(frame, text);
  // The device's reports open with a single colon.
  const size_t skip = size > 1 && text[0] == ':' && text[1] == ':' ? 1 : 0;
  Send(std::vector<uint8_t>(text + skip, text + size), true, dueUs, counter, false);
}

void SimDevice::Send(std::vector<uint8_t> bytes, bool ascii, int64_t dueUs,
                     uint64_t SimCounts::*counter, bool pageRequest) {
  if (m_phase == PHASE_HUNG_UP || bytes.size() < 3) return;
  if (!m_faults.OnSend(bytes, ascii)) return;
  ++(m_counts.*counter);
  if (pageRequest) ++m_unwrittenRequests;
  // The account is fixed now, because the phase may have changed by the time the bytes are
  // written.
  m_output.push_back({dueUs, std::move(bytes), Account(), pageRequest});
}

void SimDevice::OnChunkWritten(const SimChunk& chunk, int64_t nowUs) {
  m_counts.bytesOut[chunk.account] += chunk.bytes.size();
  m_counts.lineLateUs.push_back(chunk.lastByteLateUs);
  // Only the last outstanding request starts the timer: with two queued, the first write leaves 1
  // and the second reaches 0.
  if (chunk.pageRequest && --m_unwrittenRequests == 0) {
    m_requestWrittenUs = nowUs;
    m_awaitingAnswer = true;
  }
}
