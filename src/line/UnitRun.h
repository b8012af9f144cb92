// One unit from its start to its end on one port session: its id and facts,
// the optional status query first, the programming run, the record (kept
// before the verdict is shown), the hand-off after it, and the end as one
// value. Every front end runs its units through this: the command line one
// per --port, the station one per unit on each watched port.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "line/LineLoop.h"
#include "records/RecordFromRun.h"
#include "records/UnitRecord.h"
#include "session/PortSession.h"

// Where a unit's quota slot comes from: taken before its programming run
// starts, given back when it ends without a pass, used up by a pass.
class UnitSlots {
 public:
  virtual ~UnitSlots() = default;
  // The free slot's lease; none when no slot is free (the unit gets nothing).
  virtual std::optional<std::string> Take() = 0;
  virtual void Passed(const std::string& leaseId) = 0;
  virtual void Failed(const std::string& leaseId) = 0;
};

inline constexpr const char* kTextNoSlot = "no slot of the job's quota is free";

struct UnitPlan {
  std::string port;
  std::string devicePath;  // what the port led to; "" for the session's map
  int address = 1;
  Target target = Target::Automatic;
  bool statusOnly = false;  // the status query is the whole unit, without a record
  bool queryFirst = false;  // the versions before programming, for the record
  // A search that goes unanswered means that no unit is there yet (the
  // station watching a port): the end says so and nothing is recorded.
  // Otherwise such a run fails as a unit of its own.
  bool waitsForUnit = false;
  std::string recordPath;  // for the record's seq; "" for none
  std::string operatorName;
  std::optional<std::string> serial;  // the unit's scanned label, when it has one
  std::string station;              // the record's station; "" for the host name
  std::optional<RecordJob> job;     // the job the unit runs under (its lease filled in here)
  UnitSlots* quotaSlots = nullptr;  // the quota's; null without one
};

struct UnitEnd {
  std::string outcome;  // success, failure, port-unavailable, interrupted
  int exitCode = 0;
  std::string text;    // the run's end text
  std::string reason;  // why it ended so, and what would help; either may be ""
  std::string fix;
  bool found = false;                  // a device answered the programming run's search
  std::optional<RecordReport> report;  // what the device reported, after a success
  std::optional<UnitRecord> record;    // the unit's record, when one was made
  std::string recordProblem;           // why the record could not be kept; ""
};

// Where a unit's record goes.
class UnitRecorder {
 public:
  virtual ~UnitRecorder() = default;
  // "" once the record is kept; otherwise why it is not (the unit fails).
  virtual std::string Keep(const std::string& port, const UnitRecord& record) = 0;
  // After the record: what else receives it (the central store).
  virtual void HandOff(const UnitRecord& /*record*/) {}
};

// The doctor's one-line verdict "...; fix: ..." split in its two halves.
struct VerdictParts {
  std::string reason;
  std::string fix;
};
VerdictParts SplitVerdict(const std::string& verdict);

// What to check when no device answered the search on `port`.
std::string NoDeviceFix(const std::string& port);

class UnitRun : private SessionObserver {
 public:
  using Done = std::function<void(const UnitEnd&)>;
  // `recorder` may be null: no record is made. `done` hears the end once,
  // after the record.
  UnitRun(PortSession& session, LineLoop& loop, UnitPlan plan, UnitRecorder* recorder, Done done);
  ~UnitRun() override;
  UnitRun(const UnitRun&) = delete;
  UnitRun& operator=(const UnitRun&) = delete;

  void Start();
  // Ends the unit now (the port is closed): recorded, when it is recorded at
  // all, as failed with `text`.
  void Interrupt(const std::string& text, const std::string& outcome, int exitCode);

  // Forgets the unit without an end (nothing was found, and the port is
  // stopped): nothing is recorded and `done` is not called.
  void Abandon();

  // The label scanned for this unit, bound once it is known (the station
  // binds it when the unit names itself); it goes into the record.
  void SetSerial(std::optional<std::string> serial) { m_plan.serial = std::move(serial); }
  const std::optional<std::string>& Serial() const { return m_plan.serial; }

  bool Ended() const { return m_end.has_value(); }
  // The programming run is under way (a query first is done).
  bool Programming() const { return m_phase == Phase::Programming; }
  // A device answered the programming run's search.
  bool Found() const { return m_found; }
  const UnitContext& Context() const { return m_context; }

 private:
  enum class Phase { Idle, Query, Programming, Ended };

  void ProgramNow();
  void Finish(UnitEnd end);
  // The slot goes back unless the unit passed, once.
  void SettleSlot(bool passed);
  void Explain(UnitEnd& end) const;
  bool Records(const UnitEnd& end) const;

  // SessionObserver: only what the unit needs; the front end shows the rest.
  void OnStatus(const std::string&) override {}
  void OnLog(const std::string&) override {}
  void OnMessage(const std::string&, Severity, const std::string&) override {}
  void OnDeviceFound(const std::string& identity) override;
  void OnEnd(RunKind kind, RunOutcome outcome, const std::string& text) override;

  PortSession& m_session;
  LineLoop& m_loop;
  UnitPlan m_plan;
  UnitRecorder* m_recorder;
  Done m_done;
  std::unique_ptr<TimerHost> m_timers;  // programming follows the query on the next turn
  std::optional<Listeners<SessionObserver>::Token> m_listening;
  Phase m_phase = Phase::Idle;
  bool m_found = false;
  UnitContext m_context;
  std::optional<RecordVersions> m_before;
  std::optional<UnitEnd> m_end;
  std::optional<std::string> m_leaseId;  // the quota slot this unit holds
};
