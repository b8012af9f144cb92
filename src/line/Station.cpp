#include "line/Station.h"

#include <algorithm>
#include <cerrno>

#include "doctor/PortDoctor.h"
#include "line/ExitCodes.h"
#include "line/StationFeed.h"
#include "programming/RunText.h"
#include "records/Database.h"
#include "records/Outbox.h"
#include "records/RecordFromRun.h"
#include "serial/LinuxFacts.h"
#include "serial/SerialDevice.h"
#include "serial/TerminalText.h"

namespace {

constexpr int kRescanMs = 500;
// A node that udev has not yet given its group refuses us for a moment.
constexpr int kAccessRetryMs = 1000;
constexpr int kRetryMs = 100;
// A unit that was done is searched for again and again, with this gap, until
// a search of about a second goes unanswered: then it has gone.
constexpr int kProbeMs = 100;
// After an ATmega stage a search soon after (within the 5 s stage pause) is
// the start of the DSP/ARM stage for the device: the first search waits until
// the device no longer expects one.
constexpr int kAfterAtmegaMs = 7000;
// A port that could not be opened for another reason is tried again this often.
constexpr int kPortRetryMs = 1000;
// A record that could not be written is tried again this often.
constexpr int kRecordRetryMs = 2000;

// The station's own timer, and the one of each port beside its run's timers.
constexpr unsigned kRescanTimer = 1;
constexpr unsigned kDrainTimer = 2;
constexpr unsigned kDelayTimer = 1;

using Clock = LineLoop::Clock;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// Failures where the unit itself is at fault: programming it again would end
// the same way. Any other failure was the run's (the link, the cable, a stop).
constexpr const char* kUnitFaults[] = {
    kTextInvalidDevice,
    "Version check failed",
    kTextIoInsteadOfStatus,
    " carries no ",
};

}  // namespace

const char* FailureAdvice(const std::string& reason) {
  for (const char* fault : kUnitFaults)
    if (reason.find(fault) != std::string::npos) return kTextPutAside;
  return kTextProgramAgain;
}

std::optional<double> StationCounters::PassRate() const {
  if (passed + failed == 0) return std::nullopt;
  return static_cast<double>(passed) / (passed + failed);
}

std::optional<double> StationCounters::UnitsPerHour() const {
  constexpr int kFirstRateAfter = 3;
  constexpr double kHour = 3600;
  if (passed + failed < kFirstRateAfter || secondsArmed <= 0) return std::nullopt;
  return recentUnits * kHour / std::min(secondsArmed, kHour);
}

// One watched port: its session, and what the station knows of its unit.
struct Station::Slot : SessionObserver {
  Slot(Station& station) : station(station) {}
  Station& station;
  StationPort info;
  std::unique_ptr<TimerHost> timers;  // the run's, and the delay before the next step
  std::unique_ptr<PortSession> session;
  // The current or last unit; an ended one stays until the next starts, so
  // that its end may stop the station.
  std::unique_ptr<UnitRun> unitRun;
  Mode mode = Mode::Idle;
  bool present = false;
  bool unit = false;           // a unit answered in the current run
  std::string resolvedDevice;  // the node info.device led to when the port appeared
  std::string notice;          // what is said of the port now; "" for nothing
  // Its unit passed and was still there when the station stopped: on the
  // next arming it is looked for, not programmed again.
  bool passedStays = false;
  std::string status;  // the session's status line
  std::string log;     // the log of the current unit, its lines
  Clock::time_point appearedAt;
  std::optional<std::string> scanned;  // for the next unit here
  std::string refusal;                 // why the unit that named itself is not programmed
  bool awaitingSerial = false;         // it waits for a scan
  Clock::time_point awaitingSince;

  void StartDelay(int ms) { timers->SetTimer(kDelayTimer, static_cast<unsigned>(ms)); }
  void StopDelay() { timers->KillTimer(kDelayTimer); }

  // SessionObserver
  void OnStatus(const std::string& text) override {
    if (text == status) return;
    status = text;
    if (mode == Mode::Probe || mode == Mode::Await) return;  // what the tile says stays
    info.status = text;
    station.OnActivity(*this);
  }
  void OnLog(const std::string& text) override { log += (log.empty() ? "" : "\n") + text; }
  void OnStage(Stage stage) override {
    info.stage = stage;
    info.pagesDone = info.pagesTotal = 0;
    station.OnActivity(*this);
  }
  void OnProgress(Stage stage, int done, int total) override {
    info.stage = stage;
    info.pagesDone = done;
    info.pagesTotal = total;
    station.OnActivity(*this);
  }
  void OnDeviceFound(const std::string& identity) override { station.OnUnitFound(*this, identity); }
  std::string Admit(const std::string&) override { return station.Admit(*this); }
  void OnMessage(const std::string& text, Severity, const std::string&) override {
    station.Tell([&](StationListener& l) { l.OnNotice(info.name, text); });
  }
  void OnEnd(RunKind kind, RunOutcome outcome, const std::string& text) override {
    if (kind == RunKind::PresenceProbe) station.OnProbeEnd(*this, outcome, text);
  }
};

UnitPlan StationUnitPlan(const StationOptions& options, std::string port, UnitSlots* quotaSlots) {
  UnitPlan plan;
  plan.port = std::move(port);
  plan.address = options.address;
  plan.target = options.target;
  plan.queryFirst = options.queryFirst;
  plan.recordPath = options.recordPath;
  plan.operatorName = options.operatorName;
  plan.station = options.stationName;
  plan.job = options.job;
  plan.quotaSlots = quotaSlots;
  return plan;
}

Station::Station(StationOptions options, PortMap map, LineLoop& loop)
    : m_options(std::move(options)),
      m_map(map),
      m_loop(loop),
      m_watcher(std::move(map), LinuxRootsFromEnvironment()) {
  m_timers = m_loop.NewTimers([this](unsigned id) { OnStationTimer(id); });
  if (m_watcher.Fd() >= 0) {
    m_loop.WatchReadable(m_watcher.Fd(), [this] {
      m_watcher.Drain();
      Rescan();
    });
    m_loop.EnableWatch(false);
  }
}

Station::~Station() {
  *m_alive = false;   // an answer still on its way finds no station
  m_lookups.reset();  // waits for a question under way (bounded)
  if (m_feed) m_listeners.Remove(m_feedToken);
  m_armed = false;
  for (auto& [name, slot] : m_slots) Halt(*slot);
  // The units go before the sessions they listen to.
  for (auto& [name, slot] : m_slots) slot->unitRun.reset();
}

void Station::OnStationTimer(unsigned id) {
  if (id == kRescanTimer) Rescan();
  if (id == kDrainTimer) {
    m_timers->KillTimer(kDrainTimer);
    if (!m_draining) return;
    Stop("drained");
    Tell([](StationListener& l) { l.OnDrained(); });
  }
}

double Station::SecondsSince(Clock::time_point start) const {
  return Seconds(m_loop.Now() - start);
}

Station::Slot& Station::SlotFor(const WatchedPort& port) {
  auto& slot = m_slots[port.name];
  if (slot) return *slot;
  slot = std::make_unique<Slot>(*this);
  Slot& s = *slot;
  s.info.name = port.name;
  s.info.device = port.devicePath;
  s.info.description = PortDescription(ResolvedDevice(port.devicePath), m_watcher.Roots().sysfs);
  s.timers = m_loop.NewTimers([this, &s](unsigned id) {
    if (id == kDelayTimer) {
      s.StopDelay();
      RunNow(s);
    } else {
      s.session->OnTimer(id);
    }
  });
  SessionSetup setup;
  setup.ports = m_map;
  setup.link = m_loop.NewLink(m_map);
  setup.explainOpenFailure = false;  // a notice says it
  setup.firmware = m_options.firmware;
  s.session = std::make_unique<PortSession>(s, *s.timers, m_loop.Ui(), std::move(setup));
  return s;
}

void Station::Arm() {
  if (m_armed) return;
  m_armed = true;
  m_draining = false;
  if (!m_everArmed) m_armedAt = m_loop.Now();  // counters run from the first arming
  m_everArmed = true;
  if (m_watcher.Fd() >= 0) m_loop.EnableWatch(true);
  const std::string key = m_options.recordPath + '\n' + m_options.database;
  if (m_senderKey != key) {
    if (m_feed) m_listeners.Remove(m_feedToken);
    m_feed.reset();
    m_sender.reset();
    m_senderKey = key;
    if (!m_options.database.empty() && !m_options.recordPath.empty()) {
      m_sender = std::make_unique<OutboxSender>(m_options.recordPath, m_options.database);
      m_feed = std::make_unique<StationFeed>(
          *this, *m_sender, m_options.stationName.empty() ? HostName() : m_options.stationName,
          m_loop);
      m_feedToken = m_listeners.Add(*m_feed);
    }
  }
  if (m_sender) m_sender->Start();  // again after a finish
  LoadPasses();
  if (m_options.leaseStore && !m_quota) {
    m_quota =
        std::make_unique<JobQuota>(m_options.leaseStore(), m_options.quotaView, m_options.leaseSize,
                                   m_loop.Ui(), [this] { QuotaChanged(); });
    // After a crash: the open leases of this station, less the passes its record holds.
    if (m_options.job) m_quota->Resume(PassesByLease(m_options.recordPath, m_options.job->jobId));
    m_quota->Refill();
  }
  if (m_feed) m_feed->Publish();
  m_timers->SetTimer(kRescanTimer, kRescanMs);
  for (auto& [name, slot] : m_slots) slot->present = false;  // seen again by the scan
  Rescan();
}

void Station::QuotaChanged() {
  if (!m_quota) return;
  const std::string text = m_quota->Text();
  if (text != m_quotaSaid) {
    m_quotaSaid = text;
    Tell([&](StationListener& l) { l.OnQuota(text); });
  }
}

void Station::Rescan() {
  if (m_armed && !m_unrecorded.empty() && SecondsSince(m_lastRecordTry) * 1000 >= kRecordRetryMs)
    if (WriteRecords()) HandOffWritten();
  std::vector<WatchedPort> present = m_watcher.Scan();
  if (!m_options.ports.empty()) {
    // Named ports are watched whether or not they are there.
    std::vector<WatchedPort> named;
    for (const std::string& name : m_options.ports) {
      const std::string path = PortDevicePath(name, m_map);
      named.push_back({name, path.empty() || !DeviceExists(path) ? std::string() : path});
    }
    present = std::move(named);
  }
  std::map<std::string, bool> seen;
  for (const WatchedPort& port : present) {
    // Two names for one device are one port: the first name keeps it.
    const std::string device = port.devicePath.empty() ? "" : ResolvedDevice(port.devicePath);
    if (std::string other; !device.empty() && SameDeviceAs(port.name, device, other)) {
      if (m_sameDeviceNoticed[port.name] != device) {
        const std::string text = port.name + " and " + other + " are the same device (" + device +
                                 "); it is watched as " + other + " only";
        Tell([&](StationListener& l) { l.OnNotice(port.name, text); });
      }
      m_sameDeviceNoticed[port.name] = device;
      continue;
    }
    if (m_sameDeviceNoticed.erase(port.name) != 0)
      Tell([&](StationListener& l) { l.OnNotice(port.name, ""); });
    Slot& slot = SlotFor(
        {port.name, port.devicePath.empty() ? PortDevicePath(port.name, m_map) : port.devicePath});
    const bool there = !port.devicePath.empty();
    seen[port.name] = true;
    if (!m_armed) continue;
    if (there && !slot.present) {
      slot.info.device = port.devicePath;
      Appeared(slot);
    } else if (!there && slot.present) {
      Gone(slot);
    }
  }
  for (auto it = m_slots.begin(); it != m_slots.end();) {
    if (seen.count(it->first) != 0) {
      ++it;
      continue;
    }
    Slot& slot = *it->second;
    if (slot.present) Gone(slot);
    if (slot.unit || slot.mode != Mode::Idle) {
      ++it;  // its run is still ending
      continue;
    }
    const std::string name = it->first;
    ClearNotice(slot);
    it = m_slots.erase(it);
    Tell([&](StationListener& l) { l.OnPortRemoved(name); });
  }
}

bool Station::SameDeviceAs(const std::string& name, const std::string& device,
                           std::string& other) const {
  for (const auto& [otherName, slot] : m_slots) {
    if (otherName == name || !slot->present) continue;
    if (slot->resolvedDevice == device) {
      other = otherName;
      return true;
    }
  }
  return false;
}

void Station::Appeared(Slot& slot) {
  slot.present = true;
  slot.appearedAt = m_loop.Now();
  slot.resolvedDevice = ResolvedDevice(slot.info.device);
  slot.info.description = PortDescription(slot.resolvedDevice, m_watcher.Roots().sysfs);
  if (slot.passedStays) {
    // Looked for first: programmed only once it has gone and another came.
    slot.passedStays = false;
    slot.info.phase = PortPhase::Passed;
    Changed(slot);
    Begin(slot, Mode::Probe, 0);
    return;
  }
  slot.info.phase = PortPhase::Waiting;
  Changed(slot);
  Begin(slot, Mode::Unit, 0);
}

void Station::Gone(Slot& slot) {
  slot.present = false;
  slot.StopDelay();
  // A unit pulled in the middle of its run fails as disconnected.
  if (slot.unit) slot.session->LineLost();
  Halt(slot);
  slot.info.phase = PortPhase::Absent;
  Changed(slot);
}

void Station::Halt(Slot& slot) {
  slot.StopDelay();
  slot.awaitingSerial = false;
  slot.refusal.clear();
  slot.info.needsSerial = false;
  slot.info.refusal.clear();
  if (slot.unitRun) slot.unitRun->Abandon();
  slot.session->Stop();
  slot.mode = Mode::Idle;
  slot.unit = false;
}

void Station::Begin(Slot& slot, Mode mode, int delayMs) {
  slot.mode = mode;
  slot.StartDelay(delayMs);
}

void Station::RunNow(Slot& slot) {
  // A unit being programmed is never started over: only its end moves on.
  if (!m_armed || m_draining || !slot.present || slot.unit) return;
  PortSession& session = *slot.session;
  session.SetFirmware(m_options.firmware);  // the set the station was armed with
  session.SetStandInAllowed(m_options.allowStandIn);
  // Only a unit gets firmware: a probe asks nothing of the policy.
  if (slot.mode == Mode::Unit && !m_options.allowStandIn) {
    if (const std::string warning = session.StandInWarning(slot.info.name); !warning.empty()) {
      // Not for a real line; said once, and the port is left alone.
      Notice(slot, warning + " " + kTextStandInFix);
      slot.mode = Mode::Idle;
      return;
    }
  }
  const bool probe = slot.mode == Mode::Probe || slot.mode == Mode::Await;
  if (!m_recordProblem.empty() && !probe) {
    // No new unit while its result could not be kept; look again later.
    slot.StartDelay(kRecordRetryMs);
    return;
  }
  session.SetAddress(m_options.address);
  if (probe) {
    session.Probe(slot.info.name, m_options.address);
    if (session.LastOpen().Ok()) ClearNotice(slot);
    return;
  }
  if (m_quota) {
    if (m_quota->Reached()) return;  // no unit starts again
    if (m_quota->Free() == 0) {
      // No slot for a unit here yet: look again soon.
      m_quota->Refill();
      slot.StartDelay(kRetryMs * 5);
      return;
    }
  }
  slot.log.clear();
  slot.unit = false;
  UnitPlan plan = StationUnitPlan(m_options, slot.info.name, m_quota.get());
  plan.devicePath = slot.info.device;
  plan.waitsForUnit = true;
  slot.unitRun =
      std::make_unique<UnitRun>(session, m_loop, std::move(plan), static_cast<UnitRecorder*>(this),
                                [this, &slot](const UnitEnd& end) { OnUnitEnd(slot, end); });
  slot.unitRun->Start();
  if (session.LastOpen().Ok()) ClearNotice(slot);  // the port opens again
}

void Station::OnUnitFound(Slot& slot, const std::string& identity) {
  // Only a run started for this unit counts, once.
  if (slot.mode != Mode::Unit || !slot.unitRun || !slot.unitRun->Programming() || slot.unit ||
      identity.empty())
    return;
  slot.unit = true;
  slot.info.phase = PortPhase::Programming;
  slot.info.identity = identity;
  slot.info.reason.clear();
  slot.info.refusal.clear();
  slot.info.versions.clear();
  slot.info.interrupted = false;
  slot.info.resends = 0;
  OnActivity(slot);
}

void Station::OnActivity(Slot& slot) {
  if (slot.unit) {
    slot.info.elapsedSeconds = SecondsSince(slot.session->UnitStarted());
    slot.info.unitLog = slot.log;
    slot.info.resends = slot.session->Run().Facts().resends;
  }
  Changed(slot);
}

void Station::RetryOpen(Slot& slot, Mode mode, const std::string& text) {
  const bool fresh = SecondsSince(slot.appearedAt) * 1000 < kAccessRetryMs;
  const LinkResult& open = slot.session->LastOpen();
  if (!(fresh && open.error == EACCES)) Notice(slot, open.text.empty() ? text : open.text);
  slot.unit = false;
  Begin(slot, mode, fresh ? kRetryMs : kPortRetryMs);
}

void Station::OnProbeEnd(Slot& slot, RunOutcome outcome, const std::string& text) {
  if (!m_armed || (slot.mode != Mode::Probe && slot.mode != Mode::Await)) return;
  if (slot.mode == Mode::Await) {
    if (outcome == RunOutcome::PortUnavailable) {
      RetryOpen(slot, Mode::Await, text);
    } else if (outcome == RunOutcome::Success) {
      // Still there: it starts once its serial is scanned.
      Begin(slot, slot.scanned ? Mode::Unit : Mode::Await, slot.scanned ? 0 : kProbeMs);
    } else {
      // It went without being programmed.
      slot.awaitingSerial = false;
      slot.info.needsSerial = false;
      slot.info.phase = PortPhase::Waiting;
      slot.info.status.clear();
      Changed(slot);
      Begin(slot, Mode::Unit, 0);
    }
    return;
  }
  if (outcome == RunOutcome::PortUnavailable) {
    RetryOpen(slot, Mode::Probe, text);
  } else if (outcome == RunOutcome::Success) {
    Begin(slot, Mode::Probe, kProbeMs);  // the unit (whatever it is) is still there
  } else {
    // It no longer answers the search: gone. The next one is a new unit.
    slot.info.phase = PortPhase::Waiting;
    Changed(slot);
    Begin(slot, Mode::Unit, 0);
  }
}

void Station::OnUnitEnd(Slot& slot, const UnitEnd& end) {
  if (!m_armed || slot.mode != Mode::Unit) return;
  if (end.outcome == OutcomeName(RunOutcome::PortUnavailable)) {
    RetryOpen(slot, Mode::Unit, end.text);
    return;
  }
  if (slot.awaitingSerial) {
    // A unit is there without its serial: not programmed until it is scanned.
    const bool news = !slot.info.needsSerial;
    slot.info.needsSerial = true;
    slot.info.phase = PortPhase::Waiting;
    slot.info.status = ScanNeededText(slot.info.name);
    Changed(slot);
    // The text names the port already.
    if (news) Tell([&](StationListener& l) { l.OnNotice("", slot.info.status); });
    Begin(slot, slot.scanned ? Mode::Unit : Mode::Await, slot.scanned ? 0 : kProbeMs);
    return;
  }
  if (!slot.refusal.empty()) {
    // Refused before programming: shown, and the unit is left alone until it goes.
    const std::string refusal = std::move(slot.refusal);
    slot.refusal.clear();
    slot.info.phase = PortPhase::Failed;
    slot.info.reason = refusal;
    slot.info.refusal = refusal;
    slot.info.serial.clear();
    slot.mode = Mode::Probe;
    slot.StartDelay(kProbeMs);
    Changed(slot);
    Tell([&](StationListener& l) { l.OnNotice(slot.info.name, refusal); });
    return;
  }
  // Nobody answered (the query or the search): no unit yet. Search on, quietly.
  if (!end.found || !end.record) {
    Begin(slot, Mode::Unit, kRetryMs);
    return;
  }
  FinishUnit(slot, end);
}

void Station::FinishUnit(Slot& slot, const UnitEnd& end) {
  const RunFacts& facts = slot.session->Run().Facts();
  const UnitRecord& record = *end.record;
  const bool passed = end.exitCode == EXIT_RUN_OK;
  const std::string& reason = end.text;
  slot.unit = false;
  (passed ? m_passed : m_failed)++;
  FixtureCount& fixture = m_fixtures[slot.info.name];
  (passed ? fixture.passed : fixture.failed)++;
  slot.info.passed = fixture.passed;
  slot.info.failed = fixture.failed;
  slot.info.resends = facts.resends;
  slot.info.interrupted = end.outcome == "interrupted";
  if (passed) {
    slot.info.failure.reset();
    slot.info.advice.clear();
  } else {
    slot.info.failure = record;
    slot.info.advice = slot.info.interrupted ? kTextProgramAgain : FailureAdvice(reason);
  }
  m_unitTimes.push_back(m_loop.Now());
  while (m_unitTimes.front() < m_unitTimes.back() - std::chrono::hours(1)) m_unitTimes.pop_front();
  slot.info.phase = passed ? PortPhase::Passed : PortPhase::Failed;
  slot.info.reason = passed ? "" : reason;
  slot.info.failuresInRow = passed ? 0 : slot.info.failuresInRow + 1;
  slot.info.elapsedSeconds = SecondsSince(slot.session->UnitStarted());
  slot.info.unitLog = slot.log;
  if (record.after) slot.info.versions = VersionsLine(*record.after);
  slot.info.last = record;
  slot.info.slowLink = end.slowLink;
  slot.info.serial.clear();
  if (passed && record.serial && !JobId().empty() && m_passes.count(*record.serial) == 0)
    m_passes[*record.serial] = RecordJson(record);
  // Not again until it has gone: look for it now and then.
  slot.mode = Mode::Probe;
  const bool atmegaLast = facts.sentAtmega != nullptr && facts.sentDspArm == nullptr;
  if (m_armed) slot.StartDelay(atmegaLast ? kAfterAtmegaMs : kProbeMs);
  Changed(slot);
  Tell([&](StationListener& l) { l.OnUnit(slot.info, record); });
  EndDrainIfDone();
}

std::string Station::Keep(const std::string& port, const UnitRecord& record) {
  if (m_options.recordPath.empty()) return "";
  m_unrecorded.emplace_back(port, record);
  WriteRecords();
  return "";  // one that could not be written waits, and is tried again
}

void Station::HandOff(const UnitRecord&) { HandOffWritten(); }

void Station::HandOffWritten() {
  if (m_sender) m_sender->Poke();
}

bool Station::WriteRecords() {
  m_lastRecordTry = m_loop.Now();
  while (!m_unrecorded.empty()) {
    const auto& [port, record] = m_unrecorded.front();
    const AppendResult written = AppendRecord(m_options.recordPath, record);
    if (written.error != 0) {
      const bool news = m_recordProblem.empty();
      m_recordProblem = RecordFailureText(m_options.recordPath, written, port);
      if (news) Tell([&](StationListener& l) { l.OnRecordProblem(m_recordProblem); });
      return false;
    }
    m_unrecorded.erase(m_unrecorded.begin());
  }
  if (!m_recordProblem.empty()) {
    m_recordProblem.clear();
    Tell([](StationListener& l) { l.OnRecordProblem(""); });
  }
  return true;
}

void Station::Stop(const std::string& reason) {
  if (!m_armed) return;
  for (auto& [name, slot] : m_slots) {
    if (slot->unit) {
      slot->unitRun->Interrupt(reason, "interrupted", EXIT_RUN_FAILED);
    }
  }
  m_armed = false;
  m_draining = false;
  m_timers->KillTimer(kRescanTimer);
  m_timers->KillTimer(kDrainTimer);
  if (m_watcher.Fd() >= 0) m_loop.EnableWatch(false);
  for (auto& [name, slot] : m_slots) {
    slot->passedStays = slot->present && slot->info.phase == PortPhase::Passed;
    Halt(*slot);
    slot->present = false;
    if (slot->info.phase == PortPhase::Waiting || slot->info.phase == PortPhase::Programming)
      slot->info.phase = PortPhase::Absent;
    Changed(*slot);
  }
  // The units are ended (Halt abandoned their runs): what they leave unused goes back.
  if (m_quota) {
    m_quota->Finish();
    m_quota.reset();
  }
  if (m_feed) m_feed->Publish();
}

std::optional<SenderStatus> Station::DatabaseStatus() const {
  if (!m_sender) return std::nullopt;
  return m_sender->Status();
}

void Station::SendDatabaseNow() {
  if (m_sender) m_sender->SendNow();
}

std::optional<PushResult> Station::FinishDatabase(int stopFd) {
  if (!m_sender) return std::nullopt;
  return m_sender->Finish(stopFd);
}

int Station::UnitsInProgress() const {
  int count = 0;
  for (const auto& [name, slot] : m_slots) count += slot->unit ? 1 : 0;
  return count;
}

StationCounters Station::Counters() const {
  StationCounters counters;
  counters.passed = m_passed;
  counters.failed = m_failed;
  counters.secondsArmed = m_everArmed ? SecondsSince(m_armedAt) : 0;
  counters.fixtures = m_fixtures;
  const auto hourAgo = m_loop.Now() - std::chrono::hours(1);
  counters.recentUnits = static_cast<int>(
      std::count_if(m_unitTimes.begin(), m_unitTimes.end(), [&](auto t) { return t >= hourAgo; }));
  return counters;
}

std::vector<const StationPort*> Station::Ports() const {
  std::vector<const StationPort*> ports;
  for (const auto& [name, slot] : m_slots) ports.push_back(&slot->info);
  std::sort(ports.begin(), ports.end(), [](const StationPort* a, const StationPort* b) {
    const int na = ComNumber(a->name), nb = ComNumber(b->name);
    return na != nb ? na < nb : a->name < b->name;
  });
  return ports;
}

void Station::Changed(Slot& slot) {
  Tell([&](StationListener& l) { l.OnPortChanged(slot.info); });
}

void Station::Notice(Slot& slot, const std::string& text) {
  slot.notice = text;
  Tell([&](StationListener& l) { l.OnNotice(slot.info.name, text); });
}

void Station::ClearNotice(Slot& slot) {
  if (slot.notice.empty()) return;
  slot.notice.clear();
  Tell([&](StationListener& l) { l.OnNotice(slot.info.name, ""); });
}

void Station::Drain() {
  if (!m_armed || m_draining) return;
  m_draining = true;
  // Searches for a unit not yet found end now; units found go on.
  for (auto& [name, slot] : m_slots)
    if (!slot->unit) {
      Halt(*slot);
      if (slot->info.phase == PortPhase::Waiting) {
        slot->info.phase = PortPhase::Absent;
        Changed(*slot);
      }
    }
  EndDrainIfDone();
}

void Station::EndDrainIfDone() {
  // From the loop: the unit that ended last is still telling its end.
  if (m_draining && UnitsInProgress() == 0) m_timers->SetTimer(kDrainTimer, 0);
}

void Station::Acknowledge(const std::string& port) {
  auto it = m_slots.find(port);
  if (it == m_slots.end() || !it->second->info.failure) return;
  it->second->info.failure.reset();
  it->second->info.advice.clear();
  Changed(*it->second);
}

void Station::NewShift() {
  m_passed = m_failed = 0;
  m_fixtures.clear();
  m_unitTimes.clear();
  m_armedAt = m_loop.Now();
  m_everArmed = m_everArmed || m_armed;
  for (auto& [name, slot] : m_slots) {
    slot->info.passed = slot->info.failed = 0;
    slot->info.failuresInRow = 0;
    Changed(*slot);
  }
}

void Station::LoadPasses() {
  const std::string key = m_options.recordPath + '\n' + JobId();
  if (key == m_passesKey) return;
  m_passesKey = key;
  m_passes.clear();
  if (JobId().empty() || m_options.recordPath.empty()) return;
  const OutboxRead read = ReadOutbox(m_options.recordPath, 0);
  for (const OutboxLine& line : read.lines) {
    const nlohmann::ordered_json& record = line.record;
    if (!record.is_object() || record.value("result", "") != "pass") continue;
    if (RecordJobId(record) != JobId()) continue;
    const auto serial = record.find("serial");
    if (serial == record.end() || !serial->is_string()) continue;
    m_passes.emplace(serial->get<std::string>(), record);  // the first one stays
  }
}

void Station::AskDatabase(SerialCheck check) {
  m_checking.push_back(check);
  if (!m_lookups) m_lookups = std::make_unique<TaskThread>();
  // Asked briefly: a database that is away leaves the line to what it holds
  // itself, and the loop never waits for it.
  m_lookups->Queue(
      [conninfo = m_options.database, check, alive = m_alive, &ui = m_loop.Ui(), this] {
        Database database(conninfo);
        database.SetTimeLimit(std::min(DatabaseTimeLimit(), std::chrono::milliseconds(2000)));
        std::vector<nlohmann::ordered_json> records;
        std::string error = database.Connect();
        if (error.empty()) error = database.FetchSerial(check.serial, records);
        ui.Post([alive, this, check, error, records = std::move(records)] {
          if (*alive) DatabaseAnswered(check, error, records);
        });
      });
}

void Station::DatabaseAnswered(const SerialCheck& check, const std::string& error,
                               const std::vector<nlohmann::ordered_json>& records) {
  const auto it = std::find_if(m_checking.begin(), m_checking.end(), [&](const SerialCheck& c) {
    return c.serial == check.serial && c.port == check.port;
  });
  if (it == m_checking.end()) return;
  m_checking.erase(it);
  if (!error.empty()) {
    Tell([&](StationListener& l) {
      l.OnNotice("", "the database could not be asked whether " + TerminalText(check.serial) +
                         " passed before: " + error);
    });
  } else if (const auto passed = PassedUnder(records, check.serial, JobId())) {
    const std::string refusal =
        ReworkRefusal(check.serial, *passed, IsoUtc(EpochNow()).substr(0, 10));
    Tell([&](StationListener& l) { l.OnNotice(check.port, refusal); });
    return;
  }
  Place(check.serial, check.port);
}

std::string Station::ScanRefusal(const std::string& serial) {
  LoadPasses();  // a scan may come before the first arming
  if (serial.empty()) return "an empty scan is no serial";
  if (std::string refusal = PatternRefusal(serial, m_options.serials.pattern); !refusal.empty())
    return refusal;
  for (const std::string& queued : m_serialQueue)
    if (queued == serial) return ScannedTwiceText(serial, "");
  for (const SerialCheck& checking : m_checking)
    if (checking.serial == serial) return ScannedTwiceText(serial, checking.port);
  for (const auto& [name, slot] : m_slots) {
    const bool inProgress = slot->unit && slot->unitRun && slot->unitRun->Serial() == serial;
    if (inProgress || slot->scanned == serial) return ScannedTwiceText(serial, name);
  }
  if (!m_options.serials.rework && !JobId().empty())
    if (const auto it = m_passes.find(serial); it != m_passes.end())
      return ReworkRefusal(serial, it->second, IsoUtc(EpochNow()).substr(0, 10));
  return "";
}

std::string Station::Scan(const std::string& scan, const std::string& port) {
  const std::string serial = CleanScan(scan);
  if (std::string refusal = ScanRefusal(serial); !refusal.empty()) {
    Tell([&](StationListener& l) { l.OnNotice(port, refusal); });
    return refusal;
  }
  if (!port.empty() && m_slots.find(port) == m_slots.end()) return Place(serial, port);
  // Under a job without rework, another station's pass is only in the
  // database: the scan is taken once it has answered.
  if (!m_options.serials.rework && !JobId().empty() && !m_options.database.empty()) {
    AskDatabase({serial, port});
    return "";
  }
  return Place(serial, port);
}

std::string Station::Place(const std::string& serial, const std::string& port) {
  Slot* target = nullptr;
  if (!port.empty()) {
    const auto it = m_slots.find(port);
    if (it == m_slots.end()) {
      const std::string refusal = port + " is not watched";
      Tell([&](StationListener& l) { l.OnNotice(port, refusal); });
      return refusal;
    }
    target = it->second.get();
  } else {
    // The unit that has waited longest for its serial takes it first.
    for (auto& [name, slot] : m_slots)
      if (slot->awaitingSerial && !slot->scanned &&
          (target == nullptr || slot->awaitingSince < target->awaitingSince))
        target = slot.get();
    if (target == nullptr) {
      m_serialQueue.push_back(serial);
      return "";
    }
  }
  target->scanned = serial;
  if (!target->unit) target->info.serial = serial;
  Changed(*target);
  return "";
}

void Station::ClearScan(const std::string& port) {
  const auto it = m_slots.find(port);
  if (it == m_slots.end() || !it->second->scanned) return;
  Slot& slot = *it->second;
  slot.scanned.reset();
  if (!slot.unit) slot.info.serial.clear();
  Changed(slot);
}

std::string Station::Admit(Slot& slot) {
  // Only the first naming of a unit run for it, once.
  if (slot.mode != Mode::Unit || !slot.unitRun || slot.unit || !slot.unitRun->Programming())
    return "";
  std::optional<std::string> serial;
  if (slot.scanned) {
    serial = std::move(slot.scanned);
    slot.scanned.reset();
  } else if (!m_serialQueue.empty()) {
    serial = m_serialQueue.front();
    m_serialQueue.pop_front();
  }
  if (!serial && m_options.serials.required) {
    if (!slot.awaitingSerial) slot.awaitingSince = m_loop.Now();
    slot.awaitingSerial = true;
    return ScanNeededText(slot.info.name);
  }
  slot.awaitingSerial = false;
  slot.info.needsSerial = false;
  if (serial) {
    // Checked when scanned; a unit in progress may have taken it since.
    for (const auto& [name, other] : m_slots)
      if (other.get() != &slot && other->unit && other->unitRun &&
          other->unitRun->Serial() == serial) {
        slot.refusal = ScannedTwiceText(*serial, name);
        return slot.refusal;
      }
    slot.info.serial = *serial;
  }
  slot.unitRun->SetSerial(serial);
  return "";
}
