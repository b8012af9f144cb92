// The simulated device: a state machine fed with the host's bytes and the
// time, which answers with chunks of bytes due at given times. It does no I/O
// and reads no clock, so tests drive it on a virtual clock. Its receiver
// (DeviceReceiver) makes frames of the bytes; its faults (InjectedFaults)
// decide what goes wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/LinkFrame.h"
#include "sim/DeviceReceiver.h"
#include "sim/FlashModel.h"
#include "sim/InjectedFaults.h"
#include "sim/SimCounts.h"
#include "sim/SimOptions.h"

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

class SimDevice {
 public:
  // startUs: the time the fixture's first absence starts (--absent-ms).
  explicit SimDevice(const SimOptions& options, int64_t startUs = 0);
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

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
  const FlashModel& Flash(SimProcessor processor) const { return m_flash[processor]; }
  // The identity text of the mode reply.
  const std::string& Identity() const { return m_identity; }

  // The unit was unplugged (its run state is lost) / a new one plugged in.
  void OnUnitLeft();
  void OnUnitArrived();
  // Units that have appeared so far; the present one's number while present.
  uint64_t Unit() const { return m_counts.unitsArrived; }
  bool Present() const { return m_present; }

 private:
  enum Phase {
    PHASE_IDLE,
    PHASE_PAGING,
    PHASE_STALLED,
    PHASE_FINISHING,
    PHASE_REFUSED,  // quiet until the next search
    PHASE_HUNG_UP
  };

  void OnAsciiFrame(int64_t nowUs);
  void OnBinaryFrame(int64_t nowUs);
  bool AddressTaken(uint8_t destination, uint8_t source);
  int64_t ReplyDue(int64_t nowUs) const;

  // The host's binary messages: how each is recognised and who handles it.
  struct HostMessage {
    uint8_t type;
    int command;  // first payload byte, or -1 when the type alone decides
    bool prefixed;
    uint8_t length;
    uint64_t SimCounts::*counter;  // nullptr: the handler counts
    void (SimDevice::*handler)(const LinkFrame&, int64_t nowUs, int64_t dueUs);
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
  int Account() const;
  int64_t RetryDue() const;

  SimOptions m_options;
  SimCounts m_counts;
  DeviceReceiver m_receiver{m_counts};
  InjectedFaults m_faults{m_options, m_counts};
  std::string m_identity;
  FlashModel m_flash[PROC_COUNT];
  std::vector<SimChunk> m_output;
  std::vector<SimEvent> m_events;

  Phase m_phase = PHASE_IDLE;
  SimProcessor m_stage = PROC_ATMEGA;
  uint16_t m_page = 0;
  uint8_t m_half = 0;
  uint16_t m_prevPage = 0xFFFF;
  uint8_t m_prevHalf = 0;
  bool m_firstSearchOfRun = true;
  int64_t m_finishDueUs = SIM_NEVER;
  int64_t m_runIdleDueUs = SIM_NEVER;
  int m_unwrittenRequests = 0;
  int64_t m_requestWrittenUs = 0;
  bool m_awaitingAnswer = false;
  int m_retries = 0;  // of the request awaiting its answer

  // Units.
  bool m_present = true;
  int64_t m_arriveDueUs = SIM_NEVER;  // fixture
  int64_t m_leaveDueUs = SIM_NEVER;
};
