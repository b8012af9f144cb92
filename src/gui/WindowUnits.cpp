#include "gui/WindowUnits.h"

#include "line/ExitCodes.h"
#include "qt/JobSetup.h"

namespace {
// How often the store is asked again while no slot is free.
constexpr int kRefillMs = 1000;
}  // namespace

WindowUnits::WindowUnits(PortSession& session, WindowUnitsSetup setup,
                         std::function<void()> changed, std::function<void(const UnitEnd&)> ended)
    : m_session(session),
      m_setup(std::move(setup)),
      m_changed(std::move(changed)),
      m_ended(std::move(ended)) {
  m_job.recordPath = m_setup.recordPath;
  m_job.database = m_setup.database;
  m_job.operatorName = m_setup.operatorName;
  m_job.stationName = StationNameOr(m_setup.stationName);
  if (m_setup.job) ApplyJob(*m_setup.job, m_setup.stationName, m_job);
  if (!m_setup.database.empty() && !m_setup.recordPath.empty()) {
    m_sender = std::make_unique<OutboxSender>(m_setup.recordPath, m_setup.database);
    m_sender->Start();
  }
  if (!m_setup.recordPath.empty())
    m_recorder = std::make_unique<FileRecorder>(m_setup.recordPath, m_sender.get());
  m_refill.setInterval(kRefillMs);
  QObject::connect(&m_refill, &QTimer::timeout, [this] {
    if (m_quota) m_quota->Refill();
    QuotaChanged();
  });
  if (m_job.leaseStore) {
    // As the station does: its open leases first (after a crash), less the
    // passes its record holds under each, then the next lease.
    m_quota = std::make_unique<JobQuota>(m_job.leaseStore(), m_job.quotaView, m_job.leaseSize,
                                         m_loop.Ui(), [this] { QuotaChanged(); });
    m_quota->Resume(PassesByLease(m_job.recordPath, m_job.job->jobId));
    m_quota->Refill();
  }
}

WindowUnits::~WindowUnits() {
  // The window is going: it hears nothing more.
  m_changed = nullptr;
  m_ended = nullptr;
  Close();
}

void WindowUnits::QuotaChanged() {
  if (m_quota && m_quota->Free() == 0 && !m_quota->Reached()) {
    if (!m_refill.isActive()) m_refill.start();
  } else {
    m_refill.stop();
  }
  if (m_changed) m_changed();
}

std::string WindowUnits::Start(const ProgramRequest& request) {
  if (m_closed) return "the window is closing";
  if (InProgress()) m_unit->Interrupt("interrupted", "interrupted", EXIT_RUN_FAILED);
  m_unit.reset();
  if (m_quota && m_quota->Free() == 0) {
    // Nothing goes to a unit beyond the quota, not even a search.
    m_quota->Refill();
    QuotaChanged();
    return m_quota->Text();
  }
  // The window's own address and target (a job has fixed them there).
  UnitPlan plan = StationUnitPlan(m_job, request.port, m_quota.get());
  plan.address = request.address;
  plan.target = request.target;
  m_unit = std::make_unique<UnitRun>(m_session, m_loop, std::move(plan), m_recorder.get(),
                                     [this](const UnitEnd& end) {
                                       if (m_quota) m_quota->Refill();
                                       QuotaChanged();
                                       if (m_ended) m_ended(end);
                                     });
  m_unit->Start();
  return "";
}

void WindowUnits::Close() {
  m_closed = true;
  if (InProgress()) m_unit->Interrupt("interrupted", "interrupted", EXIT_RUN_FAILED);
  m_unit.reset();
  m_refill.stop();
  if (m_quota) {
    m_quota->Finish();
    m_quota.reset();
  }
  m_recorder.reset();
  m_sender.reset();
}
