/*
 * Takes one unit through a port session and settles its end exactly once for the record, the quota
 * slot and the caller. Start may run a status query first; OnEnd then either finishes or lets a
 * timer lead to ProgramNow, which takes a slot before it programs. Ends from the session, from a
 * refusal and from Interrupt meet in Finish, which explains, records, settles the slot and calls
 * back, in that order. m_phase decides which session events still count, and m_leaseId holds the
 * slot until SettleSlot clears it.
 */
#include "line/UnitRun.h"

#include <algorithm>

#include "doctor/PortDoctor.h"
#include "line/ExitCodes.h"
#include "programming/RunText.h"
#include "records/SlowLink.h"

namespace {

// Programming follows the query first on this timer, after the query's end.
constexpr unsigned kProgramTimer = 1;

}  // namespace

// Cuts at the first marker: "port busy; fix: close the other program" gives the reason "port busy"
// and the fix "close the other program". Without a marker the whole verdict is the reason.
VerdictParts SplitVerdict(const std::string& verdict) {
  static const std::string kFix = "; fix: ";
  const size_t at = verdict.find(kFix);
  if (at == std::string::npos) return {verdict, ""};
  return {verdict.substr(0, at), verdict.substr(at + kFix.size())};
}

std::string NoDeviceFix(const std::string& port) {
  return "check that the device is powered, that the cable is connected at both ends, and that "
         "--address is the device's address; qx4400-cli doctor --port " +
         port + " looks at the port";
}

UnitRun::UnitRun(PortSession& session, LineLoop& loop, UnitPlan plan, UnitRecorder* recorder,
                 Done done)
    : m_session(session),
      m_loop(loop),
      m_plan(std::move(plan)),
      m_recorder(recorder),
      m_done(std::move(done)) {
  m_timers = m_loop.NewTimers([this](unsigned id) {
    if (id != kProgramTimer) return;
    m_timers->KillTimer(kProgramTimer);
    ProgramNow();
  });
}

UnitRun::~UnitRun() {
  // A run destroyed midway gives its slot back as failed; after Finish or Abandon no lease is left
  // and this does nothing. The listener goes too, so the session cannot call a destroyed object.
  SettleSlot(false);
  if (m_listening) m_session.RemoveListener(*m_listening);
}

namespace {

// An end with its outcome, code and text; why and what helps come later.
UnitEnd EndOf(std::string outcome, int exitCode, std::string text, bool found) {
  UnitEnd end;
  end.outcome = std::move(outcome);
  end.exitCode = exitCode;
  end.text = std::move(text);
  end.found = found;
  return end;
}

}  // namespace

void UnitRun::Start() {
  // A run is good for one unit: a second Start is ignored.
  if (m_phase != Phase::Idle) return;
  m_listening = m_session.AddListener(*this);
  // The unit's id, facts and start, once: a pulled unit still has them.
  m_context.port = m_plan.port;
  m_context.devicePath = m_plan.devicePath.empty() ? PortDevicePath(m_plan.port, m_session.Ports())
                                                   : m_plan.devicePath;
  TakeDeviceFacts(m_context);
  m_context.unitId = NewUnitId();
  m_session.MarkUnitStart(m_loop.Now());
  if (m_plan.statusOnly || m_plan.queryFirst) {
    // Set before the call, because OnEnd takes a query's end only in this phase.
    m_phase = Phase::Query;
    m_session.QueryStatus(m_plan.port, m_plan.address);
    return;
  }
  ProgramNow();
}

void UnitRun::ProgramNow() {
  if (m_phase == Phase::Ended) return;
  m_phase = Phase::Programming;
  if (m_plan.quotaSlots != nullptr && !m_leaseId) {
    // Before a byte of firmware: a unit beyond the quota gets none.
    m_leaseId = m_plan.quotaSlots->Take();
    // The unit ends without a programming run. With no lease held, SettleSlot has nothing to give
    // back.
    if (!m_leaseId) {
      UnitEnd end = EndOf("quota", EXIT_RUN_FAILED, kTextNoSlot, false);
      end.reason = kTextNoSlot;
      Finish(std::move(end));
      return;
    }
  }
  // When m_end is set, OnEnd has already finished the unit from inside Program, and a second end
  // must not follow. Only a refusal without an end goes on to the warning below.
  if (m_session.Program({m_plan.port, m_plan.address, m_plan.target}) || m_end) return;
  // Refused before anything started: stand-in firmware for a real line.
  const std::string warning = m_session.StandInWarning(m_plan.port);
  // EXIT_USAGE keeps this end out of the records (see Records), and Finish returns a slot taken
  // above. Explain leaves the fix set here as it is.
  UnitEnd end = EndOf("usage-error", EXIT_USAGE, warning, false);
  end.reason = warning;
  end.fix = kTextStandInFix;
  Finish(std::move(end));
}

void UnitRun::OnDeviceFound(const std::string& identity) {
  // A device seen during the query does not count: m_found speaks for the programming run alone,
  // and Records relies on it for a watched port.
  if (m_phase == Phase::Programming && !identity.empty()) m_found = true;
}

void UnitRun::OnEnd(RunKind kind, RunOutcome outcome, const std::string& text) {
  if (m_phase == Phase::Query && kind == RunKind::StatusQuery) {
    const bool answered = outcome == RunOutcome::Success;
    // Without an answer m_before stays empty, and the record then has no earlier versions. An
    // unanswered query still leads to programming, unless the plan only wants the status, waits
    // for a unit or the port could not be opened.
    if (answered) m_before = BeforeVersions(m_session.Run().Facts());
    if (m_plan.statusOnly || outcome == RunOutcome::PortUnavailable ||
        (m_plan.waitsForUnit && !answered)) {
      Finish(EndOf(OutcomeName(outcome), ExitCodeFor(outcome), text, false));
      return;
    }
    // The query's end is still being told: program on the next turn.
    m_phase = Phase::Programming;
    m_timers->SetTimer(kProgramTimer, 0);
    return;
  }
  if (m_phase == Phase::Programming && kind == RunKind::Programming)
    Finish(EndOf(OutcomeName(outcome), ExitCodeFor(outcome), text, m_found));
}

void UnitRun::Interrupt(const std::string& text, const std::string& outcome, int exitCode) {
  if (m_phase == Phase::Ended) return;
  // A programming run may still be waiting behind the query; it must not start once the unit is
  // interrupted.
  m_timers->KillTimer(kProgramTimer);
  m_session.Stop();
  Finish(EndOf(outcome, exitCode, text, m_found));
}

void UnitRun::SettleSlot(bool passed) {
  if (!m_leaseId || m_plan.quotaSlots == nullptr) return;
  // The member is cleared before the slot source is called, so each lease is settled once, however
  // many of Finish, Abandon and the destructor come by.
  const std::string lease = *m_leaseId;
  m_leaseId.reset();
  if (passed)
    m_plan.quotaSlots->Passed(lease);
  else
    m_plan.quotaSlots->Failed(lease);
}

void UnitRun::Abandon() {
  m_timers->KillTimer(kProgramTimer);
  SettleSlot(false);
  // Ended() stays false after this, since it looks at m_end, which only Finish sets. The phase
  // alone keeps ProgramNow and Interrupt from acting.
  m_phase = Phase::Ended;
  if (m_listening) m_session.RemoveListener(*m_listening);
  m_listening.reset();
  m_done = nullptr;
}

bool UnitRun::Records(const UnitEnd& end) const {
  if (m_recorder == nullptr || m_plan.statusOnly || end.exitCode == EXIT_USAGE) return false;
  // For a watched port, a search without an answer means an empty port, not a failed unit.
  if (m_plan.waitsForUnit && !end.found) return false;
  return m_session.LastOpen().Ok();  // a port never opened saw no unit
}

void UnitRun::Explain(UnitEnd& end) const {
  // The cases go from the most specific to the general: a failed open gets the doctor's verdict, a
  // silent device its checklist, a success its report, and whatever is left has its own text as
  // the reason.
  if (end.outcome == "port-unavailable" && !m_session.LastOpen().Ok()) {
    const VerdictParts parts = SplitVerdict(OpenFailureVerdict(
        m_plan.port, m_session.Ports(), DoctorRootsFromEnvironment(), m_session.LastOpen().error));
    end.reason = parts.reason;
    end.fix = parts.fix;
    return;
  }
  if (end.text == kTextNoDevice) {
    end.reason = end.text;
    end.fix = NoDeviceFix(m_plan.port);
    return;
  }
  const RunFacts& facts = m_session.Run().Facts();
  if (end.outcome == "success") {
    if (facts.hasReport) end.report = ReportFields(facts);
    return;
  }
  end.reason = end.text;
}

void UnitRun::Finish(UnitEnd end) {
  m_phase = Phase::Ended;
  // Stops listening before anything else, so no later session event reaches a unit that is being
  // closed.
  if (m_listening) m_session.RemoveListener(*m_listening);
  m_listening.reset();
  Explain(end);
  const double seconds =
      std::chrono::duration<double>(m_loop.Now() - m_session.UnitStarted()).count();
  const std::vector<float> delays = m_session.Link().ExchangeDelays();
  // A unit that was programmed over a slow link says so at its end.
  if (!m_plan.statusOnly && end.found)
    end.slowLink =
        SlowLinkLine(LinkFigures({}, 0, delays), seconds, m_plan.target == Target::Automatic);
  if (Records(end)) {
    // A copy, so that Context() keeps showing the facts taken at the start.
    UnitContext context = m_context;
    context.recordPath = m_plan.recordPath;
    context.turnaroundsMs = m_session.Link().Turnarounds();
    context.exchangeDelaysMs = delays;
    context.target = TargetWord(m_plan.target);
    context.startEpoch = m_session.UnitStartEpoch();
    context.durationSeconds = seconds;
    context.before = m_before;
    context.passed = end.exitCode == EXIT_RUN_OK;
    context.reason = end.text;
    context.operatorName = m_plan.operatorName;
    context.serial = m_plan.serial;
    context.station = m_plan.station;
    context.job = m_plan.job;
    // Must come before SettleSlot below, which clears the lease.
    if (context.job && m_leaseId) context.job->leaseId = *m_leaseId;
    end.record = BuildUnitRecord(m_session.Run().Facts(), m_session.Run().Firmware(), context);
    // Kept before the verdict is shown: a unit whose record was lost fails.
    end.recordProblem = m_recorder->Keep(m_plan.port, *end.record);
    // The higher code wins: a pass turns into a failure, while a worse code stands. The slot is
    // then given back as failed, and HandOff is skipped.
    if (!end.recordProblem.empty())
      end.exitCode = std::max(end.exitCode, EXIT_RUN_FAILED);
    else
      m_recorder->HandOff(*end.record);
  }
  // After the record: a pass counts only once its record (with its lease) is kept.
  SettleSlot(end.exitCode == EXIT_RUN_OK);
  m_end = end;
  // Last: the front end may end everything from here.
  Done done = std::move(m_done);
  // The callback may destroy this run, so `done` and `end` are locals and no member is touched
  // after the call. m_end is set by now, so Ended() is already true inside it.
  if (done) done(end);
}
