// Start in the window as a unit of its own, when the window runs a job or
// keeps a record: a UnitRun on the dialog's own session (the dialog goes on
// showing everything), its record (sent on to the database from the
// sender's thread, never from the window's), and the job's quota, of which
// each unit holds one slot while it runs.
#pragma once

#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "job/Job.h"
#include "line/FileRecorder.h"
#include "line/JobQuota.h"
#include "line/Station.h"
#include "qt/QtLineLoop.h"
#include "records/Sender.h"

struct WindowUnitsSetup {
  std::string recordPath;  // "" for none
  std::string database;    // "" for none; needs a record, the outbox the sender reads
  std::string operatorName;
  std::string stationName;        // "" for the host name
  std::optional<JobVerdict> job;  // checked before the window opened
};

class WindowUnits {
 public:
  // `changed` runs on the window's thread whenever the quota's text may
  // have changed; `ended` after each unit's end (its record kept).
  WindowUnits(PortSession& session, WindowUnitsSetup setup, std::function<void()> changed,
              std::function<void(const UnitEnd&)> ended);
  ~WindowUnits();
  WindowUnits(const WindowUnits&) = delete;
  WindowUnits& operator=(const WindowUnits&) = delete;

  // Starts a unit (a unit still in progress ends first, interrupted); ""
  // once it started, else why it did not: no slot of the quota is free,
  // or the window is closing.
  std::string Start(const ProgramRequest& request);
  bool InProgress() const { return m_unit && !m_unit->Ended(); }
  // The unit in progress ends, interrupted; the quota's unused slots go
  // back and the sender stops (what it did not send waits in the outbox).
  void Close();
  // The quota in words; "" without one.
  std::string QuotaText() const { return m_quota ? m_quota->Text() : ""; }
  const JobQuota* Quota() const { return m_quota.get(); }

 private:
  void QuotaChanged();

  PortSession& m_session;
  WindowUnitsSetup m_setup;
  StationOptions m_job;  // the job's settings, its record fields and lease store
  std::function<void()> m_changed;
  std::function<void(const UnitEnd&)> m_ended;
  QtLineLoop m_loop;
  std::unique_ptr<OutboxSender> m_sender;
  std::unique_ptr<FileRecorder> m_recorder;
  std::unique_ptr<JobQuota> m_quota;
  // Asks the store again while no slot is free: a refused ask is repeated
  // only now and then, and the line's count may have reached the quota.
  QTimer m_refill;
  std::unique_ptr<UnitRun> m_unit;
  bool m_closed = false;  // no unit starts again
};
