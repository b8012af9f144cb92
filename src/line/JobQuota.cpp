/*
 * Hands out quota slots from leases held in a local pool, while a worker thread talks to the
 * store. Take and Passed change the pool on the caller's thread and queue store calls; a refill's
 * answer is posted back to the loop, where Answered adds the lease to the pool. Granted leases are
 * also noted in m_granted under the mutex, so that Finish can give back even one whose answer
 * never arrived. Resume comes before the first Refill, and Finish after the last unit has ended.
 */
#include "line/JobQuota.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

JobQuota::JobQuota(std::unique_ptr<LeaseStore> store, QuotaView view, int leaseSize, UiThread& ui,
                   std::function<void()> changed)
    : m_store(std::move(store)),
      m_view(std::move(view)),
      m_pool(leaseSize),
      m_ui(ui),
      m_changed(std::move(changed)),
      m_alive(std::make_shared<bool>(true)),
      m_worker(std::make_unique<TaskThread>()) {}

JobQuota::~JobQuota() {
  *m_alive = false;
  // The worker goes while the store and the mutex its tasks use still exist.
  m_worker.reset();
}

void JobQuota::Queue(std::function<void()> task) {
  // After Finish the store is asked nothing more.
  if (m_worker) m_worker->Queue(std::move(task));
}

std::string JobQuota::Resume(const std::map<std::string, int>& passesByLease) {
  std::string error;
  std::vector<Lease> open;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    open = m_store->OpenLeases(error);
    for (const Lease& lease : open) m_granted.push_back(lease);
  }
  for (Lease lease : open) {
    const auto found = passesByLease.find(lease.id);
    // Capped at the grant: 12 recorded passes under a lease of 10 count as 10, and a lease the
    // record does not mention counts as 0.
    lease.passed = std::min(lease.granted, found == passesByLease.end() ? 0 : found->second);
    lease.inProgress = 0;
    m_pool.Add(lease);
  }
  if (m_changed) m_changed();
  return error;
}

// An error changes only the asking flag and the error text: the counts and m_exhausted keep what
// the last good answer said. Once set, m_lineDone stays set, which ends refilling.
void JobQuota::Answered(const LeaseAnswer& answer) {
  m_asking = false;
  m_storeError = answer.error;
  if (answer.error.empty()) {
    if (answer.lease) m_pool.Add(*answer.lease);
    m_exhausted = !answer.lease;
    if (answer.linePassed >= m_view.quota) m_lineDone = true;
    if (answer.linePassed >= 0) {
      m_linePassed = answer.linePassed;
      m_passedSinceAnswer = 0;
    }
  }
  if (m_changed) m_changed();
}

std::string JobQuota::ReserveNow(int slots) {
  LeaseAnswer answer;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    answer = m_store->Reserve(slots);
    if (answer.lease) m_granted.push_back(*answer.lease);
  }
  Answered(answer);
  return answer.error;
}

void JobQuota::Refill() {
  if (m_asking || m_lineDone || !m_pool.WantsLease()) return;
  // Once nothing was granted, only now and then: slots come back as other
  // stations stop or their units fail.
  const auto now = std::chrono::steady_clock::now();
  if (m_exhausted && now - m_askedAt < std::chrono::seconds(1)) return;
  m_asking = true;
  m_askedAt = now;
  const int slots = m_pool.LeaseSize();
  // Every lease's passes again first: a report lost while the store was away
  // would leave the line's count short for good.
  std::vector<std::pair<std::string, int>> passes;
  // Copied here because the task runs on the worker, which must not read the pool.
  for (const Lease& lease : m_pool.Leases()) passes.emplace_back(lease.id, lease.passed);
  Queue([this, slots, passes] {
    for (const auto& [lease, passed] : passes) m_store->Report(lease, passed);
    const LeaseAnswer answer = m_store->Reserve(slots);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (answer.lease) m_granted.push_back(*answer.lease);
    // The task holds its own share of the flag, so it can be tested after the quota is gone.
    m_ui.Post([this, alive = m_alive, answer] {
      if (*alive) Answered(answer);
    });
  });
}

std::optional<std::string> JobQuota::Take() {
  std::optional<std::string> lease = m_pool.Take();
  Refill();
  return lease;
}

// The store gets the lease's running total, not a step of one, so a later report makes up for a
// lost one.
void JobQuota::Passed(const std::string& leaseId) {
  m_pool.Passed(leaseId);
  ++m_passedSinceAnswer;
  const auto lease = std::find_if(m_pool.Leases().begin(), m_pool.Leases().end(),
                                  [&](const Lease& held) { return held.id == leaseId; });
  if (lease != m_pool.Leases().end()) {
    // Told on at once; one lost while the store is away is made good before the next ask.
    const int passed = lease->passed;
    Queue([this, leaseId, passed] { m_store->Report(leaseId, passed); });
  }
  Refill();
  if (m_changed) m_changed();
}

void JobQuota::Failed(const std::string& leaseId) {
  m_pool.Failed(leaseId);
  if (m_changed) m_changed();
}

// With the worker gone first, m_granted can be read without the lock.
void JobQuota::Finish() {
  m_worker.reset();  // the store call under way ends; the rest are dropped
  *m_alive = false;
  // Every lease the store granted, taken up here or not yet.
  for (const Lease& granted : m_granted) {
    const auto held = std::find_if(m_pool.Leases().begin(), m_pool.Leases().end(),
                                   [&](const Lease& lease) { return lease.id == granted.id; });
    // A lease not in the pool goes back whole; one with 3 slots free and 1 in progress gives back
    // 4.
    const int unused =
        held == m_pool.Leases().end() ? granted.granted : held->Free() + held->inProgress;
    m_store->Return(granted.id, unused);
  }
  m_granted.clear();
}

// With a quota of 500, 312 passes in the last answer and 3 since, 185 remain. The pool's own total
// wins while it is higher, as before the first answer on resumed leases.
int JobQuota::Remaining() const {
  const int passed = std::max(m_linePassed + m_passedSinceAnswer, m_pool.PassedTotal());
  return std::max(0, m_view.quota - passed);
}

std::string JobQuota::Text() const {
  // Tested before the wait, so a finished job says so even when the store is away.
  if (Reached())
    return "job " + m_view.name + ": quota of " + std::to_string(m_view.quota) + " reached";
  if (Waiting())
    return "quota: waiting for " + m_store->Name() + "; " + std::to_string(m_pool.PassedTotal()) +
           " units on this station's lease are done";
  const int shown = std::max(m_linePassed + m_passedSinceAnswer, m_pool.PassedTotal());
  return m_view.title + ": " + std::to_string(shown) + " of " + std::to_string(m_view.quota) +
         " (this station: " + std::to_string(m_pool.Free()) + " left of its lease)";
}

std::map<std::string, int> PassesByLease(const std::string& recordPath, const std::string& jobId) {
  std::map<std::string, int> passes;
  std::ifstream in(recordPath);
  std::string line;
  while (std::getline(in, line)) {
    // A line that is not valid JSON, such as a half-written one, gives a discarded value rather
    // than an exception, and the object test skips it.
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (!record.is_object() || record.value("result", "") != "pass") continue;
    const auto job = record.find("job");
    if (job == record.end() || !job->is_object() || job->value("job_id", "") != jobId) continue;
    const auto lease = job->find("lease_id");
    if (lease != job->end() && lease->is_string()) ++passes[lease->get<std::string>()];
  }
  return passes;
}
