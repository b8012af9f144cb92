/*
 * Drives one device conversation as a state machine: requests, received bytes and timer expiries
 * move m_phase on and cause the frames that go out. A programming run searches, lets the device
 * name itself, picks an image from that name and the current stage, then answers the device's page
 * requests up to the end marker. An automatic run that has sent the ATmega image pauses and
 * searches again for the DSP/ARM stage, which a status report ends. m_tries, m_status and
 * m_asciiMode are shared by these steps. PrepareProgramming must come before StartProgramming,
 * which does not itself reset the tries, facts or kind.
 */
#include "programming/ProgrammingRun.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "programming/RunText.h"
#include "programming/Timers.h"
#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"
#include "serial/TerminalText.h"

namespace {

constexpr int kSearchLimit = TimerLimit(TIMER_SEARCH);
constexpr int kProbeLimit = 14;  // search ticks of a presence probe, about a second
constexpr int kModeLimit = TimerLimit(TIMER_MODE);
constexpr int kPageLimit = TimerLimit(TIMER_PAGE);
constexpr int kDspWaitLimit = TimerLimit(TIMER_DSP_WAIT);
// The highest byte index read from an image, 262143. With 128-byte pages, page 2047 is the last
// that fits: page 2048 would start at 262144.
constexpr int kLastImageByte = 0x3FFFF;
constexpr int kPageSize = 128;
constexpr uint8_t kAux = 0;  // the aux byte of every frame the host sends

// SendFrame encodes into a fixed 512-byte buffer, so the prefix and the largest binary frame must
// fit in it together.
static_assert(PREFIX_HEADER_SIZE + MAX_BINARY_FRAME <= 512);
static_assert(MAX_ASCII_FRAME <= 512);

}  // namespace

void ProgrammingRun::Log(const std::string& text) { m_observer.OnLog(AsLogLines(text)); }

ProgrammingRun::ProgrammingRun(const FirmwareSet& firmware, RunPort& port,
                               SessionObserver& observer, TimerHost& timers)
    : m_firmware(&firmware), m_port(port), m_observer(observer), m_timers(timers) {}

void ProgrammingRun::StopTimers() {
  for (const TimerInfo& t : kTimers) m_timers.KillTimer(t.id);
}

void ProgrammingRun::Show() { m_observer.OnStatus(m_status); }

// The phase goes to Idle before the observer is told, so Active() is already false inside OnEnd.
// The kind is copied first because a probe puts m_kind back to Programming, while OnEnd must still
// name the probe.
void ProgrammingRun::EndRun(RunOutcome outcome, const std::string& text) {
  m_phase = RunPhase::Idle;
  const RunKind kind = m_kind;
  if (m_kind == RunKind::PresenceProbe) m_kind = RunKind::Programming;
  m_observer.OnEnd(kind, outcome, text);
}

// Kills no timers: a caller has to stop those of its stage first, or they would go on firing after
// the end. The new status is not shown here either; callers do that afterwards.
void ProgrammingRun::FailRun(const char* logText) {
  m_status = kTextError;
  Log(logText);
  m_port.ClosePort();
  EndRun(RunOutcome::Failure, logText);
}

// Searches and programming-mode frames go out with a prefix built from m_address; acknowledgements
// and page data go without. A failed send does not end the conversation here.
void ProgrammingRun::SendFrame(LinkFrame& frame, bool prefixed) {
  uint8_t bytes[512];
  size_t count = 0;
  if (prefixed) {
    frame.aux = 0;
    count = EncodePrefixedFrame(frame, static_cast<uint8_t>(m_address), bytes);
  } else {
    count = EncodeBinaryFrame(frame, bytes);
  }
  if (m_port.SendFrame(bytes, count) != 0) {
    // Searching on would repeat the failure every tick; the other timers
    // end their own stages.
    m_timers.KillTimer(TIMER_SEARCH);
    m_observer.OnMessage("Invalid product selected!", Severity::Error, kAppCaption);
  }
}

void ProgrammingRun::PrepareProgramming() {
  // Timers of an earlier run or query would otherwise keep sending into this one.
  StopTimers();
  // Until a device names itself, page requests are answered from the DSP image.
  m_image = m_firmware->Find(IMAGE_DSP_V1);
  m_facts = {};
  m_phase = RunPhase::Idle;
  m_tries = 0;
  m_kind = RunKind::Programming;
  m_status = kTextSearching;
  Show();
}

// The timer is set before the first search goes out because SendFrame kills it when the send
// fails. In the other order the timer would start after that kill and repeat the failure.
void ProgrammingRun::StartProgramming(const ProgramRequest& request) {
  m_address = request.address;
  m_autoUpdate = request.target == Target::Automatic;
  m_stage = FirstStage(request.target);
  m_phase = RunPhase::Searching;
  m_observer.OnStage(m_stage);
  m_timers.SetTimer(TIMER_SEARCH, TimerPeriod(TIMER_SEARCH));
  SendSearch();
}

// Leaves m_facts alone, so what the previous programming run learnt can still be read after the
// probe.
void ProgrammingRun::StartPresenceProbe(int address) {
  StopTimers();
  m_address = address;
  m_kind = RunKind::PresenceProbe;
  m_phase = RunPhase::Searching;
  m_tries = 0;
  m_timers.SetTimer(TIMER_SEARCH, TimerPeriod(TIMER_SEARCH));
  SendSearch();
}

void ProgrammingRun::StartStatusQuery(int address) {
  m_address = address;
  m_kind = RunKind::StatusQuery;
  // The phase must leave Idle before the answer arrives, since OnBytes drops everything while the
  // run is not active.
  m_phase = RunPhase::StatusWait;
  m_facts = {};
  SendStatusRequest();
}

void ProgrammingRun::OnBytes(const uint8_t* bytes, size_t count) {
  // Between conversations nothing is answered: a device still asking after
  // its run has ended must not start anything.
  if (!Active()) return;
  // The path is chosen byte by byte: a frame may switch it; a frame may
  // also end the conversation.
  for (size_t i = 0; i < count && Active(); ++i) {
    if (m_asciiMode) {
      if (m_receiver.PushAscii(bytes[i])) OnAsciiFrame(m_receiver.Frame(), m_receiver.DataCount());
    } else if (m_receiver.PushBinary(bytes[i])) {
      OnDeviceReply(m_receiver.Frame());
    }
  }
}

void ProgrammingRun::SendSearch() {
  LinkFrame frame = BuildSearch(static_cast<uint8_t>(m_address));
  // The mode reply to a search is a binary frame, so reception has to be back on the binary path
  // before the device can answer.
  m_asciiMode = false;
  SendFrame(frame, true);
  // Draws an arrow that grows with each search: the last character is replaced by "->". "Searching
  // for device " becomes "Searching for device->", then "Searching for device-->".
  if (!m_status.empty()) m_status.pop_back();
  m_status += "->";
  Show();
}

void ProgrammingRun::SendProgramMode() {
  LinkFrame frame = BuildProgramMode(static_cast<uint8_t>(m_address));
  SendFrame(frame, true);
  m_status = FormatText("Sending programming mode %d", m_tries);
  Show();
}

void ProgrammingRun::SendAck() {
  LinkFrame frame = BuildAck(static_cast<uint8_t>(m_address), kAux);
  SendFrame(frame, false);
  m_status = FormatText("Sending ACK %d", m_tries);
  Show();
}

// Only records its verdict, in m_deviceValid and m_refusal; OnDeviceReply acts on it and ends the
// run. The address in the reply replaces the one asked for, so later frames go to the device that
// answered.
void ProgrammingRun::OnDeviceIdentity(const LinkFrame& frame) {
  m_address = frame.source;
  m_facts.address = frame.source;
  m_observer.OnAddress(m_address);

  // The text follows the command code and ends at its first NUL or at the
  // end of the payload.
  const size_t payload = std::min<size_t>(frame.length, LINK_MAX_PAYLOAD);
  const char* first = reinterpret_cast<const char*>(frame.payload) + 1;
  // An empty payload is tested first because payload - 1 would wrap to a huge size and strnlen
  // would read far past the array.
  const std::string_view identity =
      payload < 1 ? std::string_view{} : std::string_view(first, strnlen(first, payload - 1));

  // A reason left from an earlier device would otherwise be reported for this one. Empty makes
  // OnDeviceReply fall back to the invalid-device text.
  m_refusal.clear();
  // The ATmega identity names the generation; the stage names the processor.
  const auto* atmega = std::find_if(
      std::begin(kImageCatalogue), std::end(kImageCatalogue), [&](const ImageInfo& info) {
        return info.processor == Processor::ATmega && info.identity == identity;
      });
  if (atmega == std::end(kImageCatalogue)) {
    m_status = kTextError;
    Log(kTextInvalidDevice);
    m_deviceValid = false;
  } else {
    // The device gives its ATmega identity in both stages, so the image comes from generation and
    // stage together. In the DSP/ARM stage both comparisons are false, hence equal, for the entry
    // of the same generation that is not an ATmega one. The result is used without a test for the
    // end, so the catalogue must hold both sorts of entry for every generation it lists.
    const auto* chosen = std::find_if(
        std::begin(kImageCatalogue), std::end(kImageCatalogue), [&](const ImageInfo& info) {
          return info.generation == atmega->generation &&
                 (info.processor == Processor::ATmega) == (m_stage == Stage::Atmega);
        });
    m_deviceValid = true;
    m_facts.generation = chosen->generation;
    m_image = m_firmware->Find(chosen->slot);
    Log(ImageName(*chosen));
    if (!m_firmware->CarriesGeneration(chosen->generation)) {
      // A bundle of the other generation: nothing goes to this device.
      m_refusal = "the firmware bundle " + TerminalText(m_firmware->Source().release) + " carries no " +
                  GenerationName(chosen->generation) + " firmware";
      m_status = kTextError;
      Log(m_refusal);
      m_deviceValid = false;
    }
  }
  Show();
}

void ProgrammingRun::OnDeviceReply(const LinkFrame& frame) {
  switch (frame.payload[0]) {
    case CMD_MODE_REPLY: {
      uint8_t source = 0;
      std::string identity;
      if (!ReadModeReply(frame, source, identity)) return;  // too short to name a device
      if (m_kind == RunKind::PresenceProbe) {
        // Someone answers: that is all a probe asks. Nothing more is sent.
        m_timers.KillTimer(TIMER_SEARCH);
        EndRun(RunOutcome::Success, identity);
        return;
      }
      // Stored before Admit is asked, so the facts name the unit even when it is turned away.
      m_facts.identity = identity;
      if (const std::string refusal = m_observer.Admit(identity); !refusal.empty()) {
        // Not this unit, not now: nothing more goes to it.
        StopTimers();
        m_port.ClosePort();
        EndRun(RunOutcome::Failure, refusal);
        return;
      }
      m_observer.OnDeviceFound(identity);
      OnDeviceIdentity(frame);
      if (!m_deviceValid) {
        // Nothing more goes to this device, in whatever phase it answered:
        // every timer stops, so none sends into the closed port later.
        StopTimers();
        m_port.ClosePort();
        EndRun(RunOutcome::Failure, m_refusal.empty() ? kTextInvalidDevice : m_refusal);
        return;
      }
      // A fresh count for the handshake and the pages after it. It is cleared before the send
      // because the status text shows the number.
      m_tries = 0;
      if (m_stage == Stage::DspArm)
        SendProgramMode();
      else
        SendAck();
      m_timers.KillTimer(TIMER_SEARCH);
      m_timers.SetTimer(TIMER_MODE, TimerPeriod(TIMER_MODE));
      m_phase = RunPhase::Handshake;
      break;
    }
    case CMD_PAGE_REQUEST: {
      uint16_t page = 0;
      uint8_t half = 0;
      if (!ReadPageRequest(frame, page, half)) return;
      // Tells a repeated end request from a return to paging. With an image of 1000 bytes, page 8
      // starts at 1024 and gets the marker again; page 7 starts at 896 and is sent as an ordinary
      // page.
      if (m_phase == RunPhase::EndConfirm && m_image != nullptr &&
          page * kPageSize >= m_image->length) {
        RepeatEndMarker(page, half);
        return;
      }
      if (m_phase == RunPhase::EndConfirm) {
        // The device went back to paging: the end is still to come.
        m_timers.KillTimer(TIMER_END_QUIET);
      }
      m_phase = RunPhase::Paging;
      m_timers.KillTimer(TIMER_MODE);
      // Each request restarts the timer, so an expiry means the device has been quiet since the
      // last answer. It must be set before SendPage, which kills it once the end is reached.
      m_timers.SetTimer(TIMER_PAGE, TimerPeriod(TIMER_PAGE));
      // Kept in members because TIMER_PAGE sends the same half page again from them.
      m_half = half;
      m_page = page;
      SendPage();
      break;
    }
    case CMD_MODE_REQUEST:
      if (!ReadModeRequest(frame)) return;
      m_status = kTextModeRequest;
      Log(kTextModeRequest);
      Show();
      SendSearch();
      break;
    default:
      break;
  }
}

// Answers the request held in m_page and m_half, for a new request as well as for a resend. The
// device sets the pace: nothing here moves on to the next page.
void ProgrammingRun::SendPage() {
  uint8_t data[PAGE_DATA_BYTES];
  const int base = m_page * kPageSize + m_half * PAGE_DATA_BYTES;
  bool pastFlash = false;
  for (int i = 0; i < PAGE_DATA_BYTES; ++i) {
    const int p = base + i;
    // The index is checked against the flash limit and not against the image's length, so an
    // image's bytes must reach up to kLastImageByte even when its length is smaller.
    if (p <= kLastImageByte && m_image != nullptr) {
      data[i] = m_image->bytes[static_cast<size_t>(p)];
    } else {
      data[i] = 0xFF;  // never an undefined byte on the wire
      pastFlash = pastFlash || p > kLastImageByte;
    }
  }
  // No return here: control goes on to the end test below, so the device still gets an answer,
  // padded with 0xFF.
  if (pastFlash) {
    m_status = kTextFlashSyntax;
    m_timers.KillTimer(TIMER_PAGE);
    Show();
  }
  if (m_half == 0) {
    m_status = FormatText("Programming address %d", m_page * kPageSize);
    Show();
  }

  // The page loop ends at the selected image's own length.
  const int32_t end = m_image != nullptr ? m_image->length : 0;
  // Rounds up so that a part-filled last page counts: 1000 bytes give (1000 + 127) / 128 = 8
  // pages, and so do 1024.
  const int pagesTotal = (end + kPageSize - 1) / kPageSize;
  uint16_t page = m_page;
  // The end is found from the request itself: the first page that starts at or beyond the length
  // is answered with the marker in place of its number. A null image counts as length 0.
  if (m_page * kPageSize >= end) {
    page = PAGE_END_MARKER;
    (m_stage == Stage::DspArm ? m_facts.sentDspArm : m_facts.sentAtmega) = m_image;
    const char* text;
    if (m_stage == Stage::DspArm) {
      // What follows this stage is a report in ASCII frames, so the receive path is switched
      // before the marker goes out.
      m_asciiMode = true;
      m_timers.SetTimer(TIMER_DSP_WAIT, TimerPeriod(TIMER_DSP_WAIT));
      m_phase = RunPhase::DspArmWait;
      text = kTextDspProgramming;
    } else if (m_autoUpdate) {
      // The pause before the second stage; its expiry in OnTimer starts the DSP/ARM search.
      m_timers.SetTimer(TIMER_STAGE2, TimerPeriod(TIMER_STAGE2));
      text = kTextAtmegaWait;
      m_phase = RunPhase::EndConfirm;
    } else {
      // Success only once the device has stopped asking for the end page.
      m_timers.SetTimer(TIMER_END_QUIET, TimerPeriod(TIMER_END_QUIET));
      text = nullptr;
      m_phase = RunPhase::EndConfirm;
    }
    if (text != nullptr) {
      m_status = text;
      Log(text);
    }
    // The page exchange is over. Left running, this timer would count further tries and send the
    // end again.
    m_timers.KillTimer(TIMER_PAGE);
    m_observer.OnProgress(m_stage, pagesTotal, pagesTotal);
    LinkFrame frame = BuildPageData(static_cast<uint8_t>(m_address), kAux, page, m_half, data);
    SendFrame(frame, false);
    Show();
    return;
  }

  // A page counts as done with its second half: for page 10, half 0 reports 10 and half 1 reports
  // 11.
  m_observer.OnProgress(m_stage, m_page + m_half, pagesTotal);
  LinkFrame frame = BuildPageData(static_cast<uint8_t>(m_address), kAux, page, m_half, data);
  SendFrame(frame, false);
  Show();
}

// Sends the marker alone. Going through SendPage would report full progress again and, in an
// automatic run, log the wait text a second time.
void ProgrammingRun::RepeatEndMarker(uint16_t page, uint8_t half) {
  // Within the run's resend budget, like any page answer sent again.
  if (++m_tries >= kPageLimit) {
    StopTimers();
    FailRun(kTextAvrFailed);
    Show();
    return;
  }
  ++m_facts.resends;
  m_page = page;
  m_half = half;
  uint8_t data[PAGE_DATA_BYTES];
  std::fill(std::begin(data), std::end(data), uint8_t{0xFF});
  // The pause (or the quiet window) counts from the marker the device heard.
  const unsigned timer = m_autoUpdate ? TIMER_STAGE2 : TIMER_END_QUIET;
  m_timers.SetTimer(timer, TimerPeriod(timer));
  LinkFrame frame =
      BuildPageData(static_cast<uint8_t>(m_address), kAux, PAGE_END_MARKER, m_half, data);
  SendFrame(frame, false);
}

// The retry cases do not set their timer again, so they count on the host to repeat a timer until
// KillTimer.
void ProgrammingRun::OnTimer(unsigned id) {
  switch (id) {
    case TIMER_SEARCH:
      // The start has already sent one search, and the ticks that find m_tries at 0 to 13 send
      // fourteen more. The fifteenth tick ends the probe, through EndRun and not FailRun, so
      // nothing is logged.
      if (m_kind == RunKind::PresenceProbe && m_tries >= kProbeLimit) {
        m_timers.KillTimer(TIMER_SEARCH);
        EndRun(RunOutcome::Failure, kTextNoDevice);
      } else if (m_tries > kSearchLimit) {
        m_timers.KillTimer(TIMER_SEARCH);
        FailRun(kTextNoDevice);
      } else {
        ++m_tries;
        SendSearch();
      }
      break;
    case TIMER_MODE:
      // The count goes up before the test, so a limit of 5 would allow four resends and fail on
      // the fifth expiry.
      if (++m_tries < kModeLimit) {
        ++m_facts.resends;
        if (m_stage == Stage::DspArm)
          SendProgramMode();
        else
          SendAck();
      } else {
        m_timers.KillTimer(TIMER_PAGE);
        m_timers.KillTimer(TIMER_MODE);
        FailRun(m_stage == Stage::DspArm ? kTextDspArmFailed : kTextAvrFailed);
      }
      break;
    case TIMER_PAGE:
      // m_tries is not cleared when a page gets through, so the limit covers the resends of the
      // whole stage, together with those of the handshake, and not of one page.
      if (++m_tries < kPageLimit) {
        ++m_facts.resends;
        SendPage();
      } else {
        m_timers.KillTimer(TIMER_PAGE);
        m_timers.KillTimer(TIMER_MODE);
        FailRun(m_stage == Stage::DspArm ? kTextDspFailed : kTextAvrFailed);
      }
      break;
    case TIMER_DSP_WAIT:
      // Nothing is sent while the device programs its DSP/ARM; each tick only adds a dot to the
      // status. OnAsciiFrame stops this timer when the report arrives.
      if (++m_tries < kDspWaitLimit) {
        m_status += ".";
      } else {
        m_timers.KillTimer(TIMER_DSP_WAIT);
        m_asciiMode = false;
        FailRun(m_stage == Stage::DspArm ? kTextDspFailed : kTextAvrFailed);
      }
      break;
    case TIMER_END_QUIET:
      // No request for the end page came within the quiet window, which is taken as proof that the
      // device heard the marker.
      m_timers.KillTimer(TIMER_END_QUIET);
      m_status = kTextAtmegaDone;
      Log(kTextAtmegaDone);
      Show();
      EndRun(RunOutcome::Success, kTextAtmegaDone);
      break;
    case TIMER_STAGE2:
      m_timers.KillTimer(TIMER_STAGE2);
      m_phase = RunPhase::Searching;
      // The stage changes before the search, because OnDeviceIdentity picks the image by stage
      // when the device names itself again.
      m_stage = Stage::DspArm;
      m_observer.OnStage(m_stage);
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
  Show();
}

void ProgrammingRun::SendStatusRequest() {
  const LinkFrame frame = BuildStatusRequest(static_cast<uint8_t>(m_address));
  // The answer comes as ASCII frames, so the path is switched before the request leaves.
  m_asciiMode = true;
  char text[MAX_ASCII_FRAME];
  const size_t count = EncodeAsciiFrame(frame, text);
  // The result of the send is not looked at; if no answer follows, TIMER_STATUS ends the query.
  m_port.SendFrame(reinterpret_cast<const uint8_t*>(text), count);
  m_timers.SetTimer(TIMER_STATUS, TimerPeriod(TIMER_STATUS));
  m_status = kTextRequesting;
  Log(kTextRequesting);
  Show();
}

// Serves both conversations that end on a report: a status query, which shows what it reads, and a
// programming run in its DSP/ARM wait, which is also judged by it.
void ProgrammingRun::OnAsciiFrame(const LinkFrame& frame, int dataCount) {
  StatusReport report{};
  uint8_t bits = 0;
  const bool isReport = frame.type == TYPE_STATUS_REPORT;
  const bool isIo = frame.type == TYPE_IO_REPORT;
  // A report too short for its layout is dropped like a frame that did not
  // decode: none of its fields would be new.
  if (isReport && !ReadStatusReport(frame, dataCount, report)) return;
  if (isIo && !ReadIoReport(frame, dataCount, bits)) return;
  if (isReport) {
    m_facts.hasReport = true;
    m_facts.report = report;
  }

  m_port.ClosePort();
  if (!isReport && !isIo) return;  // the wait runs on into its time-out

  std::string text;
  std::string failure;
  if (isReport) {
    const int a0 = report.atmega[0], a1 = report.atmega[1], a2 = report.atmega[2];
    const int d0 = report.dsp[0], d1 = report.dsp[1];
    // Goes through unsigned char so that a character code above 127 does not turn into a negative
    // int.
    const int letter = static_cast<unsigned char>(report.dspLetter);
    if (m_kind != RunKind::StatusQuery) {
      // The report stands in for a read-back: the run succeeds only when
      // the device names the firmware it was sent.
      failure = VersionMismatch(report);
      if (failure.empty()) {
        text = FormatText("ATMega version %d.%d.%d;\r\nDSP/ARM version %d.%d.%c;\r\nSuccessful.",
                          a0, a1, a2, d0, d1, letter);
        m_status = kTextSuccessful;
      } else {
        text = FormatText("ATMega version %d.%d.%d;\r\nDSP/ARM version %d.%d.%c;", a0, a1, a2, d0,
                          d1, letter);
      }
    } else {
      const int voltage = report.voltage, tuning = report.tuning;
      text =
          FormatText("ATMega version %d.%d.%d;\r\nDSP/ARM version %d.%d.%c;  Voltage=%d  Tuning=%d",
                     a0, a1, a2, d0, d1, letter, voltage, tuning);
      m_status =
          FormatText("ATMega version %d.%d.%d; DSP/ARM version %d.%d.%c;  Voltage=%d  Tuning=%d",
                     a0, a1, a2, d0, d1, letter, voltage, tuning);
    }
  } else {
    // Outputs sit in bits 0 and 1, inputs in bits 4 and 5. A value of 0x21 reads as In 1 = 0, In 2
    // = 1, Out 1 = 1, Out 2 = 0.
    text = FormatText("In 1 = %d,  In 2 = %d,   Out 1 = %d,   Out 2 = %d", (bits >> 4) & 1,
                      (bits >> 5) & 1, bits & 1, (bits >> 1) & 1);
    // A programming run that ends on an input/output report has not
    // confirmed its new firmware.
    if (m_kind != RunKind::StatusQuery) failure = kTextIoInsteadOfStatus;
  }
  // Either conversation may have led here, so both timers are killed; for the one that is not
  // running this does nothing.
  m_timers.KillTimer(TIMER_DSP_WAIT);
  m_timers.KillTimer(TIMER_STATUS);
  m_asciiMode = false;
  Log(text);
  // The text read from the device is logged before the reason for the failure, so the log holds
  // both. The error status replaces one set above.
  if (!failure.empty()) {
    m_status = kTextError;
    Log(failure);
  }
  Show();
  if (failure.empty())
    EndRun(RunOutcome::Success, text);
  else
    EndRun(RunOutcome::Failure, failure);
}

ReportedVersions VersionsOf(const StatusReport& report) {
  ReportedVersions versions;
  std::copy(std::begin(report.atmega), std::end(report.atmega), versions.atmega.parts);
  versions.dspArm.parts[0] = report.dsp[0];
  versions.dspArm.parts[1] = report.dsp[1];
  // The third DSP/ARM part is a character code, not a number: 'C' is stored as 67, and the flag
  // below marks it as a letter.
  versions.dspArm.parts[2] = static_cast<uint8_t>(report.dspLetter);
  versions.dspArm.letter = true;
  return versions;
}

// Compares only the images whose end marker went out in this run. A run that starts at the DSP/ARM
// stage has no sent ATmega image and is not judged by the ATmega version. With nothing to compare,
// the result is empty, which means a match.
std::string ProgrammingRun::VersionMismatch(const StatusReport& report) const {
  const ReportedVersions reportedVersions = VersionsOf(report);
  const FirmwareVersion& reportedAtmega = reportedVersions.atmega;
  const FirmwareVersion& reportedDspArm = reportedVersions.dspArm;

  std::string expected, reported;
  bool equal = true;
  const auto add = [&](const DecodedImage* sent, const FirmwareVersion& got) {
    if (sent == nullptr || sent->info == nullptr) return;
    const FirmwareVersion want = RecordedVersion(*sent);
    const char* name = ProcessorName(sent->info->processor);
    const char* separator = expected.empty() ? "" : ", ";
    // Matching versions are listed too, so a failure text shows each compared processor on both
    // sides.
    expected += separator + std::string(name) + " " + want.Text();
    reported += separator + std::string(name) + " " + got.Text();
    equal = equal && want == got;
  };
  add(m_facts.sentAtmega, reportedAtmega);
  add(m_facts.sentDspArm, reportedDspArm);
  if (equal) return {};
  return "Version check failed: expected " + expected + "; the device reports " + reported;
}

void ProgrammingRun::OnLineLost(const std::string& text) {
  // An ended conversation has already reported its outcome; a line lost later must not report a
  // second one.
  if (!Active()) return;
  // Stopped before the port is closed, so that no pending timer sends into the lost line or ends
  // the run again.
  StopTimers();
  m_asciiMode = false;
  m_status = kTextError;
  Log(text);
  m_port.ClosePort();
  EndRun(RunOutcome::Failure, text);
  Show();
}
