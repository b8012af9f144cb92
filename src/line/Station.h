// A production station: it watches ports and programs each unit once as it
// is connected, records every unit and counts them. One session per port,
// all on the loop of the front (command line or window).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "line/JobQuota.h"
#include "line/LineLoop.h"
#include "line/TaskThread.h"
#include "line/UnitRun.h"
#include "records/Sender.h"
#include "records/Serials.h"
#include "records/UnitRecord.h"
#include "serial/PortWatcher.h"
#include "session/PortSession.h"

struct StationOptions {
  std::vector<std::string> ports;  // the ports to watch; empty: every port that appears
  std::string recordPath;          // "" keeps no record
  std::string operatorName;        // "" for the user's name
  Target target = Target::Automatic;
  bool queryFirst = false;  // a status query before programming gives `before`
  int address = 1;
  bool allowStandIn = false;                    // stand-in firmware on a line that is not simulated
  std::shared_ptr<const FirmwareSet> firmware;  // a bundle's images; null: the built-in ones
  std::string database;          // the central store's connection string; "" for none
  SerialRules serials;           // the job's rules for serial numbers
  std::string stationName;       // the record's station and the leases' owner; "" for the host name
  std::optional<RecordJob> job;  // the job the station runs; none without one
  // The job's quota: where its leases come from (null without a quota), and
  // how it is named.
  std::function<std::unique_ptr<LeaseStore>()> leaseStore;
  QuotaView quotaView;
  int leaseSize = 0;
};

// A unit's plan on `port` with the station's settings (address, target,
// query first, record, operator, station name, job) and the quota's slots.
UnitPlan StationUnitPlan(const StationOptions& options, std::string port, UnitSlots* quotaSlots);

enum class PortPhase {
  Absent,       // the port is not there
  Waiting,      // searching: no unit answers yet
  Programming,  // a unit answered and is being programmed
  Passed,       // the last unit passed; waiting for it to go
  Failed,       // the last unit failed; waiting for it to go
};

// What a front shows of one watched port.
struct StationPort {
  std::string name;
  std::string device;
  std::string description;  // from sysfs; untrusted text
  PortPhase phase = PortPhase::Absent;
  std::optional<Stage> stage;  // none before the first stage starts
  int pagesDone = 0;
  int pagesTotal = 0;
  std::string status;
  std::string identity;
  std::string versions;   // as the device last reported them
  std::string reason;     // of the last failure
  int failuresInRow = 0;  // units that failed here since the last one passed
  double elapsedSeconds = 0;
  std::string unitLog;  // the log of the current or last unit
  std::optional<UnitRecord> last;
  // The last unit's slow-link line (SlowLinkLine); "" when its link was not slow.
  std::string slowLink;
  // The last unit was interrupted (stopped at once): half-programmed.
  bool interrupted = false;
  // The last failure, until the operator acknowledges it or the next unit
  // on this fixture passes; what to do with that unit.
  std::optional<UnitRecord> failure;
  std::string advice;
  int resends = 0;  // frames sent again on the current or last unit
  int passed = 0;   // this shift, on this fixture
  int failed = 0;
  // The serial scanned for the next unit here, or that of the unit in
  // progress; "" for none.
  std::string serial;
  bool needsSerial = false;  // a unit is here and waits for its serial to be scanned
  std::string refusal;       // why the unit here was not programmed; "" for none
};

// What to do with a unit that failed for `reason`: kTextPutAside when the
// unit itself is at fault, kTextProgramAgain when the run was.
const char* FailureAdvice(const std::string& reason);
inline constexpr const char* kTextPutAside = "put the unit aside";
inline constexpr const char* kTextProgramAgain = "program it again";
inline constexpr const char* kTextInterrupted =
    "interrupted: the unit is half-programmed; program it again";

struct FixtureCount {
  int passed = 0;
  int failed = 0;
};

struct StationCounters {
  int passed = 0;
  int failed = 0;
  double secondsArmed = 0;
  // Units done within the last hour (or since arming, when that is shorter).
  int recentUnits = 0;
  std::map<std::string, FixtureCount> fixtures;  // by port, this shift
  // Passed over all units, 0 to 1; none before the first unit.
  std::optional<double> PassRate() const;
  // The rate over that window; none before three units, since one or two
  // units say nothing of a rate.
  std::optional<double> UnitsPerHour() const;
};

// What a station tells each of its listeners (a window, the command line,
// a dashboard feed), on the event loop.
class StationListener {
 public:
  virtual ~StationListener() = default;
  virtual void OnPortChanged(const StationPort& /*port*/) {}  // also when one appears or goes
  virtual void OnPortRemoved(const std::string& /*port*/) {}  // no longer watched at all
  virtual void OnUnit(const StationPort& /*port*/, const UnitRecord& /*record*/) {}
  // A port's notice, "" once its cause has gone (the port opens again, it
  // is no longer a second name of another port).
  virtual void OnNotice(const std::string& /*port*/, const std::string& /*text*/) {}
  // The record could not be written ("" once it can be again): no new unit
  // starts meanwhile; units in progress go on to their end.
  virtual void OnRecordProblem(const std::string& /*text*/) {}
  // A drain ended: the units in progress have ended and the station is stopped.
  virtual void OnDrained() {}
  // What the job's quota says now (its count, a wait, its end).
  virtual void OnQuota(const std::string& /*text*/) {}
};

// A listener made of functions, for a front end written as lambdas; those
// left empty hear nothing.
struct StationHandlers : StationListener {
  std::function<void(const StationPort&)> portChanged;
  std::function<void(const std::string&)> portRemoved;
  std::function<void(const StationPort&, const UnitRecord&)> unit;
  std::function<void(const std::string&, const std::string&)> notice;
  std::function<void(const std::string&)> recordProblem;
  std::function<void(const std::string&)> quota;

  void OnPortChanged(const StationPort& port) override {
    if (portChanged) portChanged(port);
  }
  void OnPortRemoved(const std::string& port) override {
    if (portRemoved) portRemoved(port);
  }
  void OnUnit(const StationPort& port, const UnitRecord& record) override {
    if (unit) unit(port, record);
  }
  void OnNotice(const std::string& port, const std::string& text) override {
    if (notice) notice(port, text);
  }
  void OnRecordProblem(const std::string& text) override {
    if (recordProblem) recordProblem(text);
  }
  void OnDrained() override {
    if (drained) drained();
  }
  std::function<void()> drained;
  void OnQuota(const std::string& text) override {
    if (quota) quota(text);
  }
};

class StationFeed;

class Station : private UnitRecorder {
 public:
  Station(StationOptions options, PortMap map, LineLoop& loop);
  ~Station() override;
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Each listener hears every event from now on, until removed.
  Listeners<StationListener>::Token AddListener(StationListener& listener) {
    return m_listeners.Add(listener);
  }
  void RemoveListener(Listeners<StationListener>::Token token) { m_listeners.Remove(token); }

  // Starts watching and programming.
  void Arm();
  // Ends every run; units in progress are recorded as failed with `reason`.
  void Stop(const std::string& reason);
  bool Armed() const { return m_armed; }
  // No new unit starts; the units in progress go on to their normal end,
  // then the station stops and its listeners hear OnDrained.
  void Drain();
  bool Draining() const { return m_draining; }
  // The operator saw the port's last failure: its tile may stop showing it.
  void Acknowledge(const std::string& port);
  // The counters start again; the record keeps everything.
  void NewShift();
  // Units being programmed now.
  int UnitsInProgress() const;
  // Why the record cannot be written now; "" while it can.
  const std::string& RecordProblem() const { return m_recordProblem; }
  // Results not yet in the record; tried again while armed.
  size_t UnrecordedUnits() const { return m_unrecorded.size(); }
  StationCounters Counters() const;
  std::vector<const StationPort*> Ports() const;
  const StationOptions& Options() const { return m_options; }
  // May change while disarmed.
  void SetOptions(StationOptions options) { m_options = std::move(options); }

  // A scanned serial for the next unit that appears on `port`, or with ""
  // for the next unit on any port, in the order units appear (a unit that
  // waits for one first). "" when it was taken; else the refusal line, which
  // is also told as a notice.
  std::string Scan(const std::string& serial, const std::string& port = "");
  // Forgets a wrong scan for `port`'s next unit.
  void ClearScan(const std::string& port);
  // Serials scanned for whichever unit appears next, in order.
  const std::deque<std::string>& QueuedSerials() const { return m_serialQueue; }
  // Scans waiting for the database to say whether their serial passed
  // elsewhere under the job (asked off the loop, 2 s at most).
  bool CheckingSerials() const { return !m_checking.empty(); }
  // The quota's state in words; "" without a quota.
  std::string QuotaText() const { return m_quota ? m_quota->Text() : ""; }
  // The job's units not yet passed; none without a quota.
  std::optional<long> QuotaRemaining() const {
    return m_quota ? std::optional<long>(m_quota->Remaining()) : std::nullopt;
  }
  // The job's quota is used up: no new unit starts.
  bool QuotaReached() const { return m_quota && m_quota->Reached(); }

  // Rescans the ports now (the watcher also does this by itself).
  void Rescan();

  // The sender's state while the station feeds a database; none without one.
  std::optional<SenderStatus> DatabaseStatus() const;
  // Stops the sender after one last pass (bounded, and given up once `stopFd`
  // is readable); none without a database.
  std::optional<PushResult> FinishDatabase(int stopFd = -1);
  // Asks the sender to try again now, even within its pause after a failure.
  void SendDatabaseNow();

 private:
  struct Slot;
  // Probe: a done unit is looked for until it goes; Await: a unit that is
  // there is looked for until its serial is scanned (or it goes).
  enum class Mode { Idle, Unit, Probe, Await };

  Slot& SlotFor(const WatchedPort& port);
  void Appeared(Slot& slot);
  void Gone(Slot& slot);
  void Begin(Slot& slot, Mode mode, int delayMs);
  void RunNow(Slot& slot);
  // A presence probe ended (a unit's own ends come whole from its UnitRun).
  void OnProbeEnd(Slot& slot, RunOutcome outcome, const std::string& text);
  void OnUnitEnd(Slot& slot, const UnitEnd& end);
  // The port could not be opened: said, unless it is only udev being late,
  // and tried again.
  void RetryOpen(Slot& slot, Mode mode, const std::string& text);
  // A device answered the search of a unit's run: the unit is there.
  void OnUnitFound(Slot& slot, const std::string& identity);
  void OnActivity(Slot& slot);
  // Whether the unit that named itself on the slot is programmed now: its
  // serial is bound here. "" or why not.
  std::string Admit(Slot& slot);
  // Why a scan cannot be taken ("" when it can).
  std::string ScanRefusal(const std::string& serial);
  // A scan the database is asked about before it is taken.
  struct SerialCheck {
    std::string serial;
    std::string port;
  };
  // The serial goes to `port`'s next unit, or to whichever comes next.
  std::string Place(const std::string& serial, const std::string& port);
  // Another station's pass is only in the database: asked on the lookup
  // thread, answered on the loop.
  void AskDatabase(SerialCheck check);
  void DatabaseAnswered(const SerialCheck& check, const std::string& error,
                        const std::vector<nlohmann::ordered_json>& records);
  // The id of the job the units run under; "" for none.
  std::string JobId() const { return m_options.job ? m_options.job->jobId : ""; }
  // The passes under the job that the record file holds, once per arming.
  void LoadPasses();
  void FinishUnit(Slot& slot, const UnitEnd& end);
  // UnitRecorder: queued, and written in order.
  std::string Keep(const std::string& port, const UnitRecord& record) override;
  void HandOff(const UnitRecord& record) override;
  void Halt(Slot& slot);
  void Changed(Slot& slot);
  void Notice(Slot& slot, const std::string& text);
  void ClearNotice(Slot& slot);
  void EndDrainIfDone();
  // Appends what is waiting for the record, in order; false on a failure.
  bool WriteRecords();
  // The records written go on to the central store.
  void HandOffWritten();
  // Another watched name already leads to this device.
  bool SameDeviceAs(const std::string& name, const std::string& device, std::string& other) const;

  template <typename Fn>
  void Tell(Fn&& fn) {
    m_listeners.ForEach(fn);
  }
  void OnStationTimer(unsigned id);
  void QuotaChanged();
  double SecondsSince(LineLoop::Clock::time_point start) const;

  StationOptions m_options;
  Listeners<StationListener> m_listeners;
  PortMap m_map;
  LineLoop& m_loop;
  PortWatcher m_watcher;
  std::unique_ptr<TimerHost> m_timers;  // the rescan
  std::map<std::string, std::unique_ptr<Slot>> m_slots;
  bool m_armed = false;
  bool m_everArmed = false;
  bool m_draining = false;
  std::map<std::string, FixtureCount> m_fixtures;
  int m_passed = 0;
  int m_failed = 0;
  std::string m_recordProblem;
  std::vector<std::pair<std::string, UnitRecord>> m_unrecorded;  // port, record
  LineLoop::Clock::time_point m_lastRecordTry;
  std::map<std::string, std::string> m_sameDeviceNoticed;  // name -> device
  LineLoop::Clock::time_point m_armedAt;
  std::deque<LineLoop::Clock::time_point> m_unitTimes;  // of the last hour
  std::unique_ptr<OutboxSender> m_sender;               // runs on its own thread
  std::string m_senderKey;                              // the record and database it serves
  std::unique_ptr<StationFeed> m_feed;                  // the station's row, through the sender
  Listeners<StationListener>::Token m_feedToken{};
  std::deque<std::string> m_serialQueue;
  std::map<std::string, nlohmann::ordered_json> m_passes;  // serial -> its first pass record
  std::string m_passesKey;            // the record and job m_passes were read for
  std::unique_ptr<JobQuota> m_quota;  // while armed with a quota
  std::string m_quotaSaid;
  std::vector<SerialCheck> m_checking;                           // asked of the database
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);  // read on the loop only
  std::unique_ptr<TaskThread> m_lookups;                         // made on the first question
};
