#include "job/Quota.h"

#include <algorithm>
#include <numeric>

int GrantableSlots(std::optional<int> quota, int leaseSize, int alreadyLeased) {
  if (leaseSize <= 0) return 0;
  if (!quota) return leaseSize;
  return std::clamp(*quota - alreadyLeased, 0, leaseSize);
}

Lease* SlotPool::Find(const std::string& leaseId) {
  const auto found = std::find_if(m_leases.begin(), m_leases.end(),
                                  [&](const Lease& lease) { return lease.id == leaseId; });
  return found == m_leases.end() ? nullptr : &*found;
}

std::optional<std::string> SlotPool::Take() {
  for (Lease& lease : m_leases)
    if (lease.Free() > 0) {
      ++lease.inProgress;
      return lease.id;
    }
  return std::nullopt;
}

void SlotPool::Passed(const std::string& leaseId) {
  if (Lease* lease = Find(leaseId); lease != nullptr && lease->inProgress > 0) {
    --lease->inProgress;
    ++lease->passed;
  }
}

void SlotPool::Failed(const std::string& leaseId) {
  if (Lease* lease = Find(leaseId); lease != nullptr && lease->inProgress > 0) --lease->inProgress;
}

int SlotPool::Free() const {
  return std::accumulate(m_leases.begin(), m_leases.end(), 0,
                         [](int sum, const Lease& lease) { return sum + lease.Free(); });
}

int SlotPool::InProgress() const {
  return std::accumulate(m_leases.begin(), m_leases.end(), 0,
                         [](int sum, const Lease& lease) { return sum + lease.inProgress; });
}

int SlotPool::PassedTotal() const {
  return std::accumulate(m_leases.begin(), m_leases.end(), 0,
                         [](int sum, const Lease& lease) { return sum + lease.passed; });
}
