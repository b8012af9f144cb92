// The quota as slots: a station holds leases of slots and starts a unit only
// on a free one; a pass uses its slot up, a failure gives it back.
#pragma once

#include <optional>
#include <string>
#include <vector>

// How many slots a new lease may hold: a lease's worth, or what is left of
// the quota after the slots already leased (none left: 0).
int GrantableSlots(std::optional<int> quota, int leaseSize, int alreadyLeased);

struct Lease {
  std::string id;
  int granted = 0;
  int passed = 0;
  int inProgress = 0;
  int Free() const { return granted - passed - inProgress; }
};

class SlotPool {
 public:
  explicit SlotPool(int leaseSize) : m_leaseSize(leaseSize) {}

  void Add(Lease lease) { m_leases.push_back(std::move(lease)); }
  // A free slot's lease, taken; none when every slot is in use.
  std::optional<std::string> Take();
  void Passed(const std::string& leaseId);
  void Failed(const std::string& leaseId);  // its slot is free again

  int Free() const;
  int InProgress() const;
  int PassedTotal() const;
  // At least half a lease is in use: time to ask for the next one.
  bool WantsLease() const { return 2 * Free() <= m_leaseSize; }
  int LeaseSize() const { return m_leaseSize; }
  const std::vector<Lease>& Leases() const { return m_leases; }

 private:
  Lease* Find(const std::string& leaseId);
  int m_leaseSize;
  std::vector<Lease> m_leases;
};
