// One conversation with one device: the programming run started by Start
// (search, handshake, pages, the pause between stages, the DSP/ARM wait) and
// the status query started by Status. A state machine without I/O: it is
// driven by requests, received bytes and timer expiries, and answers through
// its sink and its timers. One run per port; a process may hold many.
#pragma once

#include <cstdint>
#include <string>

#include "firmware/FirmwareSet.h"
#include "programming/RunSink.h"
#include "programming/Stages.h"
#include "protocol/FrameReceiver.h"
#include "protocol/LinkFrame.h"
#include "protocol/Messages.h"

struct ProgramRequest {
  std::string port;  // the port the run goes to; the run itself does not open it
  int address = 1;
  Target target = Target::Automatic;
};

// The two versions a status report names.
struct ReportedVersions {
  FirmwareVersion atmega;
  FirmwareVersion dspArm;
};
ReportedVersions VersionsOf(const StatusReport& report);

// What a run learnt of its device, for the unit record.
struct RunFacts {
  std::string identity;    // as the device's mode reply named it
  int generation = 0;      // 1 or 2 when the identity was accepted
  int address = -1;        // the device's address from its reply
  bool hasReport = false;  // a status report ended the run or query
  StatusReport report{};
  const DecodedImage* sentAtmega = nullptr;  // images whose end marker went out
  const DecodedImage* sentDspArm = nullptr;
  int resends = 0;  // handshake messages and page answers sent again
};

class ProgrammingRun {
 public:
  ProgrammingRun(const FirmwareSet& firmware, RunPort& port, SessionObserver& observer,
                 TimerHost& timers);

  // Start, before the port is opened: stops what an earlier run or query
  // left running and shows the search text.
  void PrepareProgramming();
  // Start, once the port is open: the first stage's search.
  void StartProgramming(const ProgramRequest& request);
  // Status, once the port is open.
  void StartStatusQuery(int address);

  // Once the port is open: searches for about a second and ends, sending
  // nothing else, as soon as any device answers (success) or when none does
  // (failure, nothing logged). A station asks this of a unit it programmed,
  // to see whether it is still there.
  void StartPresenceProbe(int address);

  // Received bytes, in order; each goes to the receive path of the moment.
  void OnBytes(const uint8_t* bytes, size_t count);
  void OnTimer(unsigned id);
  // The address field changed: later frames go to the new address.
  void SetAddress(int address) { m_address = address; }
  // Stops every timer of the run or query.
  void StopTimers();
  // The line to the device was lost: a run or query in progress ends now
  // with `text` (which names the port).
  void OnLineLost(const std::string& text);

  // State, for the front and for tests.
  // True from the start of a programming run or query to its end.
  bool Active() const { return m_phase != RunPhase::Idle; }
  // True while the active conversation is a programming run.
  bool Programming() const { return Active() && m_kind == RunKind::Programming; }
  Stage CurrentStage() const { return m_stage; }
  RunPhase Phase() const { return m_phase; }
  int Address() const { return m_address; }
  bool AsciiMode() const { return m_asciiMode; }
  bool DeviceValid() const { return m_deviceValid; }
  const std::string& Status() const { return m_status; }
  const DecodedImage* Image() const { return m_image; }
  const FrameReceiver& Receiver() const { return m_receiver; }
  const FirmwareSet& Firmware() const { return *m_firmware; }
  // Between runs only: another set of images (a firmware bundle) for the
  // runs that follow; what the last run sent is forgotten with the old set.
  void SetFirmware(const FirmwareSet& firmware) {
    m_firmware = &firmware;
    m_image = nullptr;
    m_facts = {};
  }
  const RunFacts& Facts() const { return m_facts; }

  // Steps of the conversation, public so that tests can drive one alone.
  void OnDeviceReply(const LinkFrame& frame);
  void OnAsciiFrame(const LinkFrame& frame, int dataCount);
  void OnDeviceIdentity(const LinkFrame& frame);

 private:
  // One entry of the log, as lines.
  void Log(const std::string& text);
  void SendSearch();
  void SendProgramMode();
  void SendAck();
  void SendPage();
  // The device asked for the ATmega end page again: it did not hear the
  // end marker.
  void RepeatEndMarker(uint16_t page, uint8_t half);
  void SendStatusRequest();
  void SendFrame(LinkFrame& frame, bool prefixed);
  void Show();
  void EndRun(RunOutcome outcome, const std::string& text);
  void FailRun(const char* logText);
  // The versions a programming run's final report must name; empty when
  // the report names them.
  std::string VersionMismatch(const StatusReport& report) const;

  const FirmwareSet* m_firmware;
  RunPort& m_port;
  SessionObserver& m_observer;
  TimerHost& m_timers;
  FrameReceiver m_receiver;

  int m_address = 1;
  bool m_autoUpdate = true;
  Stage m_stage = Stage::Atmega;
  int m_tries = 0;
  uint16_t m_page = 0;
  uint8_t m_half = 0;
  bool m_deviceValid = false;
  RunPhase m_phase = RunPhase::Idle;
  std::string m_refusal;  // why a valid device is not programmed; "" for none
  bool m_asciiMode = false;
  RunKind m_kind = RunKind::Programming;  // what the conversation is
  const DecodedImage* m_image = nullptr;
  RunFacts m_facts;
  std::string m_status;
};
