// Everything one port needs for one device at a time: the byte link and its
// opening, the stand-in firmware policy, the settings lock during a run, the
// programming run, the status query, the presence probe and the facts of the
// unit. Plain requests in, one small observer out; any number of sessions
// share a process, each on its own port.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "firmware/FirmwareSet.h"
#include "programming/ProgrammingRun.h"
#include "programming/RunSink.h"
#include "serial/ByteLink.h"
#include "serial/PortNames.h"
#include "session/SessionFanout.h"

// The stand-in policy: why `firmware` must not go to the line behind `port`
// without consent (it is not a simulated device; a real QX4400 would take
// it), or "" when programming it needs none.
std::string StandInWarningFor(const FirmwareSet& firmware, const std::string& port,
                              const PortMap& map);
// The same for several ports at once, one text each.
std::vector<std::string> StandInWarningsFor(const FirmwareSet& firmware,
                                            const std::vector<std::string>& ports,
                                            const PortMap& map);

struct SessionSetup {
  PortMap ports;                                // how COM names map to devices
  std::shared_ptr<const FirmwareSet> firmware;  // null: the built-in images
  std::unique_ptr<ByteLink> link;               // null: a serial port on `ports`
  bool explainOpenFailure = true;               // the log says why a port could not be opened
  bool allowStandIn = false;  // stand-in firmware goes to real lines without asking
};

class PortSession : public LineObserver, private RunPort {
 public:
  // `observer` is the first listener: the one asked to confirm.
  PortSession(SessionObserver& observer, TimerHost& timers, UiThread& ui, SessionSetup setup);
  ~PortSession() override;
  PortSession(const PortSession&) = delete;
  PortSession& operator=(const PortSession&) = delete;

  // More listeners hear every event from now on, until removed.
  Listeners<SessionObserver>::Token AddListener(SessionObserver& listener);
  void RemoveListener(Listeners<SessionObserver>::Token token);

  // Each returns true when the conversation started; otherwise its end (if
  // any) has been reported already. Programming is not started at all when
  // stand-in firmware for a real line was declined.
  bool Program(const ProgramRequest& request);
  bool QueryStatus(const std::string& port, int address);
  // Asks whether a device still answers on the port (see ProgrammingRun).
  bool Probe(const std::string& port, int address);
  // Opens the port unless it is open for this name already (a few tries:
  // a port just plugged in may refuse the first).
  LinkResult Open(const std::string& port);
  // Ends what runs, without a verdict, and closes the port.
  void Stop();
  // The device is gone: what runs on it ends now as disconnected.
  void LineLost();

  // The front end's timers expire here.
  void OnTimer(unsigned id);
  // Later frames of a run go to this address.
  void SetAddress(int address) { m_run.SetAddress(address); }
  // Another set for the runs that follow; refused (false) while a run or a
  // query is in progress.
  bool SetFirmware(std::shared_ptr<const FirmwareSet> firmware);
  void SetStandInAllowed(bool allowed) { m_allowStandIn = allowed; }
  // The banner of the set in use, as log entries.
  void LogFirmwareBanner();
  // Why Program would ask for consent before stand-in firmware goes to the
  // port; "" when it would not ask.
  std::string StandInWarning(const std::string& port) const;

  // A unit's work starts at `now` (on the front end's clock), with a query
  // first or with its programming run; the line's figures count from here.
  void MarkUnitStart(std::chrono::steady_clock::time_point now);
  // The unit marked last: when it started.
  std::chrono::steady_clock::time_point UnitStarted() const { return m_unitStarted; }
  double UnitStartEpoch() const { return m_unitStartEpoch; }

  ByteLink& Link() { return *m_link; }
  const ProgrammingRun& Run() const { return m_run; }
  const PortMap& Ports() const { return m_ports; }
  // How the last opening of the port went; its text names the cause.
  const LinkResult& LastOpen() const { return m_lastOpen; }

  // LineObserver
  void RingDoorbell(ByteLink& link) override;
  void OnBytes(const uint8_t* bytes, size_t count) override;
  void OnLineLost(int error) override;

 private:
  // RunPort
  int SendFrame(const uint8_t* bytes, size_t count) override;
  void ClosePort() override;

  // The listeners hear the run's events as they are; only the end of a
  // programming run unlocks the settings first.
  class Fanout : public SessionFanout {
   public:
    explicit Fanout(PortSession& session) : m_session(session) {}
    void OnEnd(RunKind kind, RunOutcome outcome, const std::string& text) override {
      if (kind == RunKind::Programming) m_session.Lock(false);
      SessionFanout::OnEnd(kind, outcome, text);
    }

   private:
    PortSession& m_session;
  };

  // Opens the port unless it is open already; false (and the end said)
  // when it could not be opened.
  bool Connect(const std::string& port, RunKind kind);
  // Says that no port was chosen and ends `kind` there; false.
  bool NoPortChosen(RunKind kind);
  void Lock(bool lock);

  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
  Fanout m_fanout{*this};
  UiThread& m_ui;
  PortMap m_ports;
  bool m_explainOpenFailure;
  bool m_allowStandIn;
  std::unique_ptr<ByteLink> m_link;
  std::shared_ptr<const FirmwareSet> m_firmwareHeld;
  std::string m_port;
  LinkResult m_lastOpen;
  bool m_locked = false;
  std::chrono::steady_clock::time_point m_unitStarted{};
  double m_unitStartEpoch = 0;
  ProgrammingRun m_run;
};
