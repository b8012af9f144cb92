// The simulated device: a state machine fed with the host's bytes and the
// time, which answers with chunks of bytes due at given times. It does no I/O
// and reads no clock, so tests drive it on a virtual clock.
#pragma once

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "protocol/LinkFrame.h"
#include "sim/FlashModel.h"
#include "sim/SimOptions.h"

inline constexpr int64_t SIM_NEVER = std::numeric_limits<int64_t>::max();

// Byte accounting: outside any stage, or in the stage of a processor.
inline constexpr int ACCOUNT_IDLE = 0;
inline constexpr int ACCOUNT_COUNT = 1 + PROC_COUNT;
inline constexpr int AccountOf(SimProcessor processor) { return 1 + processor; }
const char* AccountName(int account);

// After the ATmega stage alone the device cannot know whether a DSP/ARM
// stage follows; the host starts one 5 s after the end marker, so this much
// silence ends the run.
inline constexpr int64_t ATMEGA_RUN_IDLE_US = 6'000'000;
// A repeated page answer that comes this long after the device's request
// means the request was lost, so the device asks again; sooner it has only
// crossed the request on the line (the host resends after 150 ms).
inline constexpr int64_t REQUEST_RESEND_US = 75'000;
// A request still unanswered this long after it went out was answered by
// nothing the host will resend (the end marker goes out once): the device
// asks again, a few times.
inline constexpr int64_t REQUEST_RETRY_US = 300'000;
inline constexpr int SIM_REQUEST_RETRIES = 3;

struct SimChunk {
  int64_t dueUs = 0;  // its first byte may not go out before this time
  std::vector<uint8_t> bytes;
  int account = ACCOUNT_IDLE;
  bool pageRequest = false;
  int64_t lastByteLateUs = 0;  // set by the line: its last byte went this late
};

enum SimEventKind {
  SIM_EVENT_STAGE_END,
  SIM_EVENT_RUN_COMPLETE,
  SIM_EVENT_RUN_REFUSED,  // the device sent a refused identity: the run is over
  SIM_EVENT_HANGUP,
  SIM_EVENT_UNIT_ARRIVED,  // fixture: a unit starts answering
  SIM_EVENT_UNIT_LEFT,     // fixture: the unit is gone, nothing answers
};

struct SimEvent {
  SimEventKind kind;
  SimProcessor processor;  // for SIM_EVENT_STAGE_END
};

struct SimCounts {
  // Host frames taken, by message.
  uint64_t search = 0, programMode = 0, ack = 0, pageData = 0, endMarker = 0, statusRequest = 0,
           otherType = 0;
  // Host frames refused, by cause.
  uint64_t badChecksum = 0, badEscape = 0, badHeader = 0, badAddress = 0, badLength = 0;
  uint64_t repeatedAnswers = 0, otherPageAnswers = 0, unexpectedPageData = 0, ignoredBusy = 0;
  uint64_t ignoredRefused = 0;  // frames after a refusal, before the next search
  uint64_t ignoredAbsent = 0;   // frames while no unit sits in the fixture
  uint64_t strayBytes = 0;
  // Replies sent.
  uint64_t modeReplies = 0, modeRequests = 0, pageRequests = 0, statusReports = 0, ioReports = 0;
  // Faults that fired.
  uint64_t dropped = 0, corrupted = 0, noiseBytes = 0, silenced = 0, restarts = 0, stalls = 0,
           refusals = 0, lostEnds = 0;
  bool hungUp = false;
  // Per processor.
  uint64_t halfPagesWritten[PROC_COUNT] = {};
  uint64_t outOfRangeWrites[PROC_COUNT] = {};  // half pages past the flash model
  uint64_t outOfRangeData[PROC_COUNT] = {};    // ... of which not all 0xFF
  uint64_t stagesBegun[PROC_COUNT] = {};
  uint64_t stagesCompleted[PROC_COUNT] = {};
  // Wire bytes by account.
  uint64_t bytesIn[ACCOUNT_COUNT] = {};
  uint64_t bytesOut[ACCOUNT_COUNT] = {};
  uint64_t runs = 0;
  // Units that appeared (plugged in, or arrived in the fixture) and left.
  uint64_t unitsArrived = 0, unitsLeft = 0;
  // Last byte of a page request written -> first byte of the next page
  // answer received, in microseconds.
  std::vector<int64_t> turnaroundUs;
  // How late the last byte of each chunk left, against its time on the line.
  std::vector<int64_t> lineLateUs;
};

class CSimDevice {
 public:
  // startUs: the time the fixture's first absence starts (--absent-ms).
  explicit CSimDevice(const SimOptions& options, int64_t startUs = 0);

  // Bytes read from the line at nowUs.
  void OnBytes(const uint8_t* data, size_t size, int64_t nowUs);
  // Fires what is due by nowUs (end of programming, end of an ATmega-only run).
  void OnTime(int64_t nowUs);
  int64_t NextDeadline() const;

  // The line wrote the last byte of a chunk at nowUs.
  void OnChunkWritten(const SimChunk& chunk, int64_t nowUs);

  std::vector<SimChunk> TakeOutput();
  std::vector<SimEvent> TakeEvents();

  const SimCounts& Counts() const { return m_counts; }
  const CFlashModel& Flash(SimProcessor processor) const { return m_flash[processor]; }
  // The identity text of the mode reply.
  const std::string& Identity() const { return m_strIdentity; }

  // The unit was unplugged (its run state is lost) / a new one plugged in.
  void OnUnitLeft();
  void OnUnitArrived();
  // Units that have appeared so far; the present one's number while present.
  uint64_t Unit() const { return m_counts.unitsArrived; }
  bool Present() const { return m_bPresent; }

 private:
  enum Phase {
    PHASE_IDLE,
    PHASE_PAGING,
    PHASE_STALLED,
    PHASE_FINISHING,
    PHASE_REFUSED,  // quiet until the next search
    PHASE_HUNG_UP
  };
  enum Header { HEADER_NONE, HEADER_GOOD, HEADER_BAD };

  void OnByte(uint8_t byte, int64_t nowUs);
  void AbandonText();
  void OnHeaderText();
  void OnAsciiText(int64_t nowUs);
  void OnBinaryFrame(int64_t nowUs);
  bool AddressTaken(uint8_t destination, uint8_t source);
  bool DropByFault();
  int64_t ReplyDue(int64_t nowUs) const;

  // The host's binary messages: how each is recognised and who handles it.
  struct HostMessage {
    uint8_t type;
    int command;  // first payload byte, or -1 when the type alone decides
    bool prefixed;
    uint8_t length;
    uint64_t SimCounts::*counter;  // nullptr: the handler counts
    void (CSimDevice::*handler)(const LinkFrame&, int64_t nowUs, int64_t dueUs);
  };
  static const HostMessage HOST_MESSAGES[];

  void OnSearch(const LinkFrame& frame, int64_t nowUs, int64_t dueUs);
  void OnAck(const LinkFrame& frame, int64_t nowUs, int64_t dueUs);
  void OnProgramMode(const LinkFrame& frame, int64_t nowUs, int64_t dueUs);
  void OnPageData(const LinkFrame& frame, int64_t nowUs, int64_t dueUs);
  void OnHandshake(SimProcessor processor, int64_t dueUs);
  void OnStatusRequest(int64_t dueUs);
  void BeginStage(SimProcessor processor, int64_t dueUs);
  void EndStage(int64_t dueUs);
  void StorePage(const uint8_t* data, int64_t dueUs);
  void CompleteRun(int64_t nowUs);
  void Refuse(int64_t dueUs);
  void EndRun(SimEventKind kind, int64_t nowUs);
  void ResetRun();
  void TakeFaultsOf(uint64_t unit);
  bool TakenWhileAbsent();
  void RequestPage(int64_t dueUs);

  void SendBinary(const LinkFrame& frame, int64_t dueUs, uint64_t SimCounts::*counter,
                  bool pageRequest = false);
  void SendAscii(const LinkFrame& frame, int64_t dueUs, uint64_t SimCounts::*counter);
  void Send(std::vector<uint8_t> bytes, bool ascii, int64_t dueUs, uint64_t SimCounts::*counter,
            bool pageRequest);
  void SendStatusReport(int64_t dueUs);
  double Random();
  int Account() const;

  SimOptions m_options;
  SimFaults m_faults;  // the present unit's
  std::string m_strIdentity;
  int64_t m_nByteUs;  // wire time of one byte, 0 without --baud
  std::mt19937_64 m_rng;
  CFlashModel m_flash[PROC_COUNT];
  SimCounts m_counts;
  std::vector<SimChunk> m_output;
  std::vector<SimEvent> m_events;

  // Receiver.
  std::vector<uint8_t> m_binary;
  bool m_bInBinary = false;
  std::string m_strText;
  bool m_bInText = false;
  Header m_header = HEADER_NONE;
  uint8_t m_nHeaderAddress = 0;
  int64_t m_nFrameFirstUs = 0;  // first byte of the frame, its header included
  size_t m_nFrameBytes = 0;

  // Device.
  Phase m_phase = PHASE_IDLE;
  SimProcessor m_stage = PROC_ATMEGA;
  uint16_t m_wPage = 0;
  uint8_t m_nHalf = 0;
  uint16_t m_wPrevPage = 0xFFFF;
  uint8_t m_nPrevHalf = 0;
  bool m_bRestarted = false;
  int m_lostEnds = 0;  // end markers lost so far by the present unit
  bool m_bFirstSearchOfRun = true;
  int64_t m_nFinishDueUs = SIM_NEVER;
  int64_t m_nRunIdleDueUs = SIM_NEVER;
  int m_nUnwrittenRequests = 0;
  int64_t m_nRequestWrittenUs = 0;
  bool m_bAwaitingAnswer = false;
  int m_nRetries = 0;  // of the request awaiting its answer
  int64_t RetryDue() const;

  // Units.
  bool m_bPresent = true;
  int64_t m_nArriveDueUs = SIM_NEVER;  // fixture
  int64_t m_nLeaveDueUs = SIM_NEVER;
};
