#include "sim/SimDevice.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "firmware/HexText.h"
#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"

namespace {

const char* const IDENTITIES[] = {"ATMega32  VANTO", "ATMega32 VANTO2"};
const char* const ACCOUNT_NAMES[ACCOUNT_COUNT] = {"idle", "atmega", "dsp", "arm"};

// Longest text taken between ':' and ';': an ASCII frame with a few extra colons.
constexpr size_t MAX_TEXT = MAX_ASCII_FRAME + 8;
constexpr size_t PREFIX_HEADER_CHECKSUM = 7;
constexpr int MAX_NOISE_BYTES = 8;

bool IsSpecial(uint8_t byte) {
  return byte == FRAME_START || byte == FRAME_END || byte == FRAME_ESCAPE;
}

// Makes the checksum of an encoded frame wrong, keeping the frame well formed.
void CorruptChecksum(std::vector<uint8_t>& bytes, bool ascii) {
  if (ascii) {  // "...CC;": change the last checksum digit
    uint8_t& digit = bytes[bytes.size() - 2];
    digit = digit == '0' ? '1' : '0';
    return;
  }
  size_t pos = bytes.size() - 2;  // in front of FRAME_END
  // A raw escape byte only ever opens a pair, so this one belongs to the checksum.
  const bool escaped = bytes[pos - 1] == FRAME_ESCAPE;
  const uint8_t value = escaped ? bytes[pos] ^ 0x20 : bytes[pos];
  uint8_t wrong = value + 1;
  while (IsSpecial(wrong)) ++wrong;
  if (escaped) bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(--pos));
  bytes[pos] = wrong;
}

}  // namespace

const char* AccountName(int account) { return ACCOUNT_NAMES[account]; }

const CSimDevice::HostMessage CSimDevice::HOST_MESSAGES[] = {
    {TYPE_PROGRAM, CMD_SEARCH, true, 1, &SimCounts::search, &CSimDevice::OnSearch},
    {TYPE_PROGRAM, CMD_PROGRAM_MODE, true, 2, &SimCounts::programMode, &CSimDevice::OnProgramMode},
    {TYPE_ACK, -1, false, 0, &SimCounts::ack, &CSimDevice::OnAck},
    {TYPE_PROGRAM, CMD_PAGE_DATA, false, 4 + PAGE_DATA_BYTES, nullptr, &CSimDevice::OnPageData},
};

CSimDevice::CSimDevice(const SimOptions& options, int64_t startUs)
    : m_options(options),
      m_rng(options.seed),
      m_flash{CFlashModel(PROC_ATMEGA), CFlashModel(PROC_DSP), CFlashModel(PROC_ARM)} {
  if (options.absentMs >= 0) {  // the fixture starts empty
    m_bPresent = false;
    m_nArriveDueUs = startUs + int64_t{options.absentMs} * 1000;
    TakeFaultsOf(1);
  } else {
    OnUnitArrived();
  }
}

void CSimDevice::OnUnitArrived() {
  ++m_counts.unitsArrived;
  TakeFaultsOf(m_counts.unitsArrived);
}

void CSimDevice::TakeFaultsOf(uint64_t unit) {
  const std::vector<int>& units = m_options.faultUnits;
  const bool faulty = units.empty() || std::find(units.begin(), units.end(),
                                                 static_cast<int64_t>(unit)) != units.end();
  m_faults = faulty ? m_options.faults : SimFaults{};
  m_lostEnds = 0;
  m_strIdentity =
      m_faults.identitySet ? m_faults.identity : IDENTITIES[m_options.generation == 2 ? 1 : 0];
}

void CSimDevice::OnUnitLeft() {
  ++m_counts.unitsLeft;
  ResetRun();
}

// What a unit that was taken away forgets: its run and half-read frames.
void CSimDevice::ResetRun() {
  if (m_phase != PHASE_HUNG_UP) m_phase = PHASE_IDLE;
  m_nFinishDueUs = SIM_NEVER;
  m_nRunIdleDueUs = SIM_NEVER;
  m_bAwaitingAnswer = false;
  m_nRetries = 0;
  m_bFirstSearchOfRun = true;
  m_binary.clear();
  m_bInBinary = false;
  m_strText.clear();
  m_bInText = false;
  m_header = HEADER_NONE;
}

std::vector<SimChunk> CSimDevice::TakeOutput() { return std::exchange(m_output, {}); }
std::vector<SimEvent> CSimDevice::TakeEvents() { return std::exchange(m_events, {}); }

int64_t CSimDevice::NextDeadline() const {
  return std::min({m_nFinishDueUs, m_nRunIdleDueUs, RetryDue(), m_nArriveDueUs, m_nLeaveDueUs});
}

int64_t CSimDevice::RetryDue() const {
  const bool waiting = m_phase == PHASE_PAGING && m_bAwaitingAnswer && m_nUnwrittenRequests == 0;
  return waiting && m_nRetries < SIM_REQUEST_RETRIES ? m_nRequestWrittenUs + REQUEST_RETRY_US
                                                     : SIM_NEVER;
}

int CSimDevice::Account() const {
  return m_phase == PHASE_IDLE ? ACCOUNT_IDLE : AccountOf(m_stage);
}

double CSimDevice::Random() { return static_cast<double>(m_rng() >> 11) * 0x1.0p-53; }

bool CSimDevice::DropByFault() {
  if (m_faults.drop <= 0 || Random() >= m_faults.drop) return false;
  ++m_counts.dropped;
  return true;
}

int64_t CSimDevice::ReplyDue(int64_t nowUs) const {
  int64_t due = nowUs;
  if (m_options.baud > 0) {
    const int64_t wireUs = static_cast<int64_t>(m_nFrameBytes) * 10'000'000 / m_options.baud;
    due = std::max(due, m_nFrameFirstUs + wireUs);
  }
  return due + int64_t{m_faults.delayMs} * 1000;
}

// ---------------------------------------------------------------- receiving

void CSimDevice::OnBytes(const uint8_t* data, size_t size, int64_t nowUs) {
  for (size_t i = 0; i < size && m_phase != PHASE_HUNG_UP; ++i) {
    ++m_counts.bytesIn[Account()];
    OnByte(data[i], nowUs);
  }
}

void CSimDevice::OnByte(uint8_t byte, int64_t nowUs) {
  if (m_bInBinary) {
    if (byte == FRAME_START) {  // the frame so far was cut short
      ++m_counts.badLength;
      m_binary.clear();
      m_header = HEADER_NONE;
      m_nFrameFirstUs = nowUs;
      m_nFrameBytes = 0;
    }
    m_binary.push_back(byte);
    ++m_nFrameBytes;
    if (byte == FRAME_END) {
      m_bInBinary = false;
      OnBinaryFrame(nowUs);
    } else if (m_binary.size() > MAX_BINARY_FRAME) {
      m_bInBinary = false;
      m_header = HEADER_NONE;
      ++m_counts.badLength;
    }
    return;
  }
  if (byte == FRAME_START) {
    if (m_bInText) AbandonText();
    if (m_header == HEADER_NONE) {
      m_nFrameFirstUs = nowUs;
      m_nFrameBytes = 0;
    }
    m_bInBinary = true;
    m_binary.assign(1, byte);
    ++m_nFrameBytes;
    return;
  }
  if (m_header != HEADER_NONE) {  // a header must be followed by its frame at once
    if (m_header == HEADER_GOOD) ++m_counts.badHeader;
    m_header = HEADER_NONE;
  }
  if (byte == ':') {
    const bool onlyColons = m_strText.find_first_not_of(':') == std::string::npos;
    if (m_bInText && onlyColons) {  // "::" opens an ASCII frame
      m_strText += ':';
      ++m_nFrameBytes;
      return;
    }
    if (m_bInText) AbandonText();
    m_bInText = true;
    m_strText.assign(1, ':');
    m_nFrameFirstUs = nowUs;
    m_nFrameBytes = 1;
    return;
  }
  if (!m_bInText) {
    ++m_counts.strayBytes;
    return;
  }
  m_strText += static_cast<char>(byte);
  ++m_nFrameBytes;
  if (byte == ';') {
    m_bInText = false;
    if (m_strText.find_first_not_of(':') == 1) {
      OnHeaderText();
    } else {
      OnAsciiText(nowUs);
    }
  } else if (m_strText.size() > MAX_TEXT) {
    AbandonText();
  }
}

void CSimDevice::AbandonText() {
  m_counts.strayBytes += m_strText.size();
  m_strText.clear();
  m_bInText = false;
}

// ":" + address "%02x" + "F850" + checksum of those six characters + ";".
void CSimDevice::OnHeaderText() {
  const std::string& text = m_strText;
  uint8_t address = 0;
  uint8_t checksum = 0;
  bool good = text.size() == PREFIX_HEADER_SIZE && HexToByte(&text[1], &address, 2) == 0 &&
              text.compare(3, 4, "F850") == 0 &&
              HexToByte(&text[PREFIX_HEADER_CHECKSUM], &checksum, 2) == 0;
  if (good) {
    unsigned sum = 0;
    for (size_t i = 1; i < PREFIX_HEADER_CHECKSUM; ++i) sum += static_cast<uint8_t>(text[i]);
    good = (sum & 0xFF) == checksum;
  }
  if (!good) {
    ++m_counts.badHeader;
    m_header = HEADER_BAD;  // its frame is refused with it
    return;
  }
  m_header = HEADER_GOOD;
  m_nHeaderAddress = address;
}

void CSimDevice::OnAsciiText(int64_t nowUs) {
  if (DropByFault()) return;
  LinkFrame frame{};
  int pairs = 0;
  const int count = static_cast<int>(m_strText.size()) - 3;  // position of the checksum pair
  const int result =
      DecodeAsciiFrame(reinterpret_cast<const uint8_t*>(m_strText.data()), count, frame, &pairs);
  if (result == FRAME_BAD_LENGTH || result == FRAME_TOO_LONG) {
    ++m_counts.badLength;
    return;
  }
  if (result != FRAME_OK) {
    ++m_counts.badChecksum;
    return;
  }
  if (pairs < 3) {
    ++m_counts.badLength;
    return;
  }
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

void CSimDevice::OnBinaryFrame(int64_t nowUs) {
  const Header header = m_header;
  m_header = HEADER_NONE;
  if (header == HEADER_BAD) return;  // counted with its header
  if (DropByFault()) return;

  // Every escape must stand for one of the three special bytes.
  bool escape = false;
  bool badEscape = false;
  for (size_t i = 1; i + 1 < m_binary.size(); ++i) {
    const uint8_t byte = m_binary[i];
    badEscape = badEscape || (escape && !IsSpecial(byte ^ 0x20));
    escape = !escape && byte == FRAME_ESCAPE;
  }
  if (escape || badEscape) {
    ++m_counts.badEscape;
    return;
  }
  LinkFrame frame{};
  const int result = DecodeBinaryFrame(m_binary.data(), m_binary.size(), frame, ANY_DESTINATION);
  if (result == FRAME_BAD_CHECKSUM) {
    ++m_counts.badChecksum;
    return;
  }
  if (result != FRAME_OK) {  // the length field, or more than the record holds
    ++m_counts.badLength;
    return;
  }
  if (!AddressTaken(frame.destination, frame.source)) return;
  if (header == HEADER_GOOD && m_nHeaderAddress != frame.destination) {
    ++m_counts.badAddress;
    return;
  }
  if (TakenWhileAbsent()) return;
  for (const HostMessage& message : HOST_MESSAGES) {
    if (frame.type != message.type) continue;
    if (message.command >= 0 && (frame.length == 0 || frame.payload[0] != message.command)) {
      continue;
    }
    if (frame.length != message.length) {
      ++m_counts.badLength;
    } else if (message.prefixed != (header == HEADER_GOOD)) {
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
bool CSimDevice::TakenWhileAbsent() {
  if (m_bPresent) return false;
  ++m_counts.ignoredAbsent;
  return true;
}

bool CSimDevice::AddressTaken(uint8_t destination, uint8_t source) {
  if (source == HOST_ADDRESS && (!m_options.strictAddress || destination == m_options.address)) {
    return true;
  }
  ++m_counts.badAddress;
  return false;
}

// ---------------------------------------------------------------- the device

void CSimDevice::OnSearch(const LinkFrame&, int64_t, int64_t dueUs) {
  if (m_phase == PHASE_FINISHING) {
    ++m_counts.ignoredBusy;
    return;
  }
  if (m_phase != PHASE_IDLE) m_phase = PHASE_IDLE;  // the host started over
  m_nRunIdleDueUs = SIM_NEVER;
  const uint8_t address = static_cast<uint8_t>(m_options.address);
  if (m_faults.modeRequest && m_bFirstSearchOfRun) {
    SendBinary(BuildModeRequest(address), dueUs, &SimCounts::modeRequests);
  }
  m_bFirstSearchOfRun = false;
  SendBinary(BuildModeReply(address, m_strIdentity), dueUs, &SimCounts::modeReplies);
}

void CSimDevice::OnAck(const LinkFrame&, int64_t, int64_t dueUs) {
  OnHandshake(PROC_ATMEGA, dueUs);
}

void CSimDevice::OnProgramMode(const LinkFrame&, int64_t, int64_t dueUs) {
  OnHandshake(m_options.generation == 2 ? PROC_ARM : PROC_DSP, dueUs);
}

void CSimDevice::OnHandshake(SimProcessor processor, int64_t dueUs) {
  if (m_phase == PHASE_FINISHING) {
    ++m_counts.ignoredBusy;
  } else if (m_phase == PHASE_REFUSED) {
    ++m_counts.ignoredRefused;
  } else if (m_phase == PHASE_PAGING && m_stage == processor) {
    RequestPage(dueUs);  // the host has not heard the request
  } else if (m_phase != PHASE_STALLED || m_stage != processor) {
    if (m_faults.refuseAtHandshake) {
      m_stage = processor;
      Refuse(dueUs);
    } else {
      BeginStage(processor, dueUs);
    }
  }
}

void CSimDevice::BeginStage(SimProcessor processor, int64_t dueUs) {
  m_flash[processor].Erase();
  m_stage = processor;
  m_phase = PHASE_PAGING;
  m_wPage = 0;
  m_nHalf = 0;
  m_wPrevPage = PAGE_END_MARKER;
  m_bRestarted = false;
  m_nRetries = 0;
  m_nRunIdleDueUs = SIM_NEVER;
  m_bFirstSearchOfRun = false;
  ++m_counts.stagesBegun[processor];
  RequestPage(dueUs);
}

void CSimDevice::OnPageData(const LinkFrame& frame, int64_t nowUs, int64_t dueUs) {
  PageData page{};
  if (!ReadPageData(frame, page)) {
    ++m_counts.badLength;
    return;
  }
  if (page.page == PAGE_END_MARKER && m_phase == PHASE_PAGING && m_lostEnds < m_faults.loseEnd) {
    // Never heard: the request stays unanswered and is asked again, however
    // often the marker is lost.
    ++m_lostEnds;
    ++m_counts.lostEnds;
    m_nRetries = 0;
    return;
  }
  ++(page.page == PAGE_END_MARKER ? m_counts.endMarker : m_counts.pageData);
  if (m_bAwaitingAnswer) {
    m_bAwaitingAnswer = false;
    m_nRetries = 0;
    if (m_nFrameFirstUs >= m_nRequestWrittenUs) {
      m_counts.turnaroundUs.push_back(m_nFrameFirstUs - m_nRequestWrittenUs);
    }
  }
  if (m_phase == PHASE_FINISHING) {
    ++m_counts.ignoredBusy;
  } else if (m_phase == PHASE_REFUSED) {
    ++m_counts.ignoredRefused;
  } else if (m_phase != PHASE_PAGING) {
    ++m_counts.unexpectedPageData;
  } else if (page.page == PAGE_END_MARKER) {
    EndStage(dueUs);
  } else if (page.page == m_wPage && page.half == m_nHalf) {
    StorePage(page.data, dueUs);
  } else {
    ++(page.page == m_wPrevPage && page.half == m_nPrevHalf ? m_counts.repeatedAnswers
                                                            : m_counts.otherPageAnswers);
    if (m_nUnwrittenRequests == 0 && nowUs - m_nRequestWrittenUs >= REQUEST_RESEND_US) {
      RequestPage(dueUs);
    }
  }
}

void CSimDevice::StorePage(const uint8_t* data, int64_t dueUs) {
  if (m_flash[m_stage].WriteHalfPage(m_wPage, m_nHalf, data) == FLASH_WRITTEN) {
    ++m_counts.halfPagesWritten[m_stage];
  } else {
    ++m_counts.outOfRangeWrites[m_stage];
    const bool blank =
        std::all_of(data, data + HALF_PAGE_BYTES, [](uint8_t b) { return b == FLASH_ERASED; });
    if (!blank) ++m_counts.outOfRangeData[m_stage];
  }
  m_wPrevPage = m_wPage;
  m_nPrevHalf = m_nHalf;
  if (m_nHalf == 0) {
    m_nHalf = 1;
    RequestPage(dueUs);
    return;
  }
  const SimFaults& faults = m_faults;
  const int page = m_wPage;
  if (page == faults.hangupAfterPage) {
    m_phase = PHASE_HUNG_UP;
    m_counts.hungUp = true;
    m_events.push_back({SIM_EVENT_HANGUP, m_stage});
    return;
  }
  if (page == faults.stallAfterPage) {
    m_phase = PHASE_STALLED;
    ++m_counts.stalls;
    return;
  }
  if (page == faults.refuseAfterPage) {
    Refuse(dueUs);
    return;
  }
  if (page == faults.restartAfterPage && !m_bRestarted) {
    m_bRestarted = true;
    ++m_counts.restarts;
    m_wPage = 0;
  } else {
    ++m_wPage;
  }
  m_nHalf = 0;
  RequestPage(dueUs);
}

void CSimDevice::EndStage(int64_t dueUs) {
  ++m_counts.stagesCompleted[m_stage];
  m_events.push_back({SIM_EVENT_STAGE_END, m_stage});
  if (m_stage == PROC_ATMEGA) {
    m_phase = PHASE_IDLE;
    m_nRunIdleDueUs = dueUs + ATMEGA_RUN_IDLE_US;
  } else {
    m_phase = PHASE_FINISHING;
    m_nFinishDueUs = dueUs + int64_t{m_options.finishMs} * 1000;
  }
}

void CSimDevice::OnTime(int64_t nowUs) {
  if (m_nFinishDueUs <= nowUs) {
    const int64_t dueUs = m_nFinishDueUs;
    m_nFinishDueUs = SIM_NEVER;
    if (!m_faults.noReport) SendStatusReport(dueUs);
    m_phase = PHASE_IDLE;
    CompleteRun(dueUs);
  }
  if (m_nRunIdleDueUs <= nowUs) {
    const int64_t dueUs = m_nRunIdleDueUs;
    m_nRunIdleDueUs = SIM_NEVER;
    CompleteRun(dueUs);
  }
  if (RetryDue() <= nowUs) {
    ++m_nRetries;
    RequestPage(ReplyDue(nowUs));
  }
  if (m_nLeaveDueUs <= nowUs) {
    m_nArriveDueUs = m_nLeaveDueUs + int64_t{m_options.absentMs} * 1000;
    m_nLeaveDueUs = SIM_NEVER;
    m_bPresent = false;
    OnUnitLeft();
    m_events.push_back({SIM_EVENT_UNIT_LEFT, m_stage});
  }
  if (m_nArriveDueUs <= nowUs) {
    m_nArriveDueUs = SIM_NEVER;
    m_bPresent = true;
    OnUnitArrived();
    m_events.push_back({SIM_EVENT_UNIT_ARRIVED, m_stage});
  }
}

void CSimDevice::CompleteRun(int64_t nowUs) {
  ++m_counts.runs;
  EndRun(SIM_EVENT_RUN_COMPLETE, nowUs);
}

// Instead of going on, the device answers as another device would, which the
// host must refuse; it then keeps quiet for the rest of the run.
void CSimDevice::Refuse(int64_t dueUs) {
  SendBinary(BuildModeReply(static_cast<uint8_t>(m_options.address), m_faults.refusedIdentity),
             dueUs, &SimCounts::modeReplies);
  ++m_counts.refusals;
  m_phase = PHASE_REFUSED;
  m_bAwaitingAnswer = false;
  EndRun(SIM_EVENT_RUN_REFUSED, dueUs);
}

void CSimDevice::EndRun(SimEventKind kind, int64_t nowUs) {
  m_bFirstSearchOfRun = true;
  m_events.push_back({kind, m_stage});
  // A fixture's unit stays a while after its run, once.
  if (m_options.absentMs >= 0 && m_nLeaveDueUs == SIM_NEVER && m_bPresent) {
    m_nLeaveDueUs = nowUs + int64_t{m_options.presentMs} * 1000;
  }
}

void CSimDevice::OnStatusRequest(int64_t dueUs) {
  if (m_phase == PHASE_FINISHING) {
    ++m_counts.ignoredBusy;
  } else if (m_phase == PHASE_REFUSED) {
    ++m_counts.ignoredRefused;
  } else if (m_options.io >= 0) {
    SendAscii(
        BuildIoReport(static_cast<uint8_t>(m_options.address), static_cast<uint8_t>(m_options.io)),
        dueUs, &SimCounts::ioReports);
  } else if (!m_faults.noReport) {
    SendStatusReport(dueUs);
  }
}

void CSimDevice::SendStatusReport(int64_t dueUs) {
  const bool forced = m_options.reportVersionsSet;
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

void CSimDevice::RequestPage(int64_t dueUs) {
  SendBinary(BuildPageRequest(static_cast<uint8_t>(m_options.address), m_wPage, m_nHalf), dueUs,
             &SimCounts::pageRequests, true);
}

// ---------------------------------------------------------------- sending

void CSimDevice::SendBinary(const LinkFrame& frame, int64_t dueUs, uint64_t SimCounts::*counter,
                            bool pageRequest) {
  std::vector<uint8_t> bytes(MAX_BINARY_FRAME);
  bytes.resize(EncodeBinaryFrame(frame, bytes.data()));
  Send(std::move(bytes), false, dueUs, counter, pageRequest);
}

void CSimDevice::SendAscii(const LinkFrame& frame, int64_t dueUs, uint64_t SimCounts::*counter) {
  char text[MAX_ASCII_FRAME];
  const size_t size = EncodeAsciiFrame(frame, text);
  // The device's reports open with a single colon.
  const size_t skip = size > 1 && text[0] == ':' && text[1] == ':' ? 1 : 0;
  Send(std::vector<uint8_t>(text + skip, text + size), true, dueUs, counter, false);
}

void CSimDevice::Send(std::vector<uint8_t> bytes, bool ascii, int64_t dueUs,
                      uint64_t SimCounts::*counter, bool pageRequest) {
  if (m_phase == PHASE_HUNG_UP || bytes.size() < 3) return;
  const SimFaults& faults = m_faults;
  if (faults.silent) {
    ++m_counts.silenced;
    return;
  }
  if (faults.corrupt > 0 && Random() < faults.corrupt) {
    CorruptChecksum(bytes, ascii);
    ++m_counts.corrupted;
  }
  if (faults.noise > 0 && Random() < faults.noise) {
    const int count = 1 + static_cast<int>(m_rng() % MAX_NOISE_BYTES);
    for (int i = 0; i < count; ++i) {
      bytes.insert(bytes.begin(), static_cast<uint8_t>(m_rng()));
    }
    m_counts.noiseBytes += static_cast<uint64_t>(count);
  }
  ++(m_counts.*counter);
  if (pageRequest) ++m_nUnwrittenRequests;
  m_output.push_back({dueUs, std::move(bytes), Account(), pageRequest});
}

void CSimDevice::OnChunkWritten(const SimChunk& chunk, int64_t nowUs) {
  m_counts.bytesOut[chunk.account] += chunk.bytes.size();
  m_counts.lineLateUs.push_back(chunk.lastByteLateUs);
  if (chunk.pageRequest && --m_nUnwrittenRequests == 0) {
    m_nRequestWrittenUs = nowUs;
    m_bAwaitingAnswer = true;
  }
}
