// A station's share of a job's quota: the leases it holds, refilled from a
// lease store (the central database for a line, a locked file for a station
// alone) on a thread of its own, so that no unit waits for the store while
// the store answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "job/Quota.h"
#include "line/TaskThread.h"
#include "line/UnitRun.h"
#include "programming/RunSink.h"

struct LeaseAnswer {
  std::optional<Lease> lease;  // none: nothing granted, or the store is away
  std::string error;           // "" when the store answered
  int linePassed = -1;         // the job's passes the store knows of; -1 unknown
};

// Called on the quota's own thread, one call at a time.
class LeaseStore {
 public:
  virtual ~LeaseStore() = default;
  virtual LeaseAnswer Reserve(int slots) = 0;
  // The passes this station made under a lease so far; "" or the error.
  virtual std::string Report(const std::string& leaseId, int passed) = 0;
  // Gives the lease's unused slots back and closes it; "" or the error.
  virtual std::string Return(const std::string& leaseId, int unused) = 0;
  // This station's leases still open (after a crash), their passes not filled in.
  virtual std::vector<Lease> OpenLeases(std::string& error) = 0;
  // What the store is called in the texts: "the database", "the counter file".
  virtual std::string Name() const = 0;
};

// The quota's slots in words, for the banner, the summary and the window.
struct QuotaView {
  std::string title;  // "job Order 4711, lot L2027-001"
  std::string name;   // the job's name, made safe
  int quota = 0;
};

class JobQuota : public UnitSlots {
 public:
  // `changed` runs on the loop whenever what the quota says may have changed.
  JobQuota(std::unique_ptr<LeaseStore> store, QuotaView view, int leaseSize, UiThread& ui,
           std::function<void()> changed);
  ~JobQuota() override;
  JobQuota(const JobQuota&) = delete;
  JobQuota& operator=(const JobQuota&) = delete;

  // Takes up this station's open leases, with the passes its record holds
  // under each; "" or the store's error (the station then starts afresh).
  std::string Resume(const std::map<std::string, int>& passesByLease);

  std::optional<std::string> Take() override;
  void Passed(const std::string& leaseId) override;
  void Failed(const std::string& leaseId) override;
  // Asks for slots now, on the caller's thread (a one-shot command); "" or
  // the store's error.
  std::string ReserveNow(int slots);
  // Asks for the next lease when one is due and none is asked for.
  void Refill();
  // Gives the unused slots back (on the caller's thread, bounded by the store).
  void Finish();

  int Free() const { return m_pool.Free(); }
  int InProgress() const { return m_pool.InProgress(); }
  // The line's passes reached the quota and no unit here is in progress.
  bool Reached() const { return m_lineDone && m_pool.InProgress() == 0; }
  // No free slot, and the store does not answer.
  bool Waiting() const { return m_pool.Free() == 0 && !m_storeError.empty(); }
  // "job Order 4711, lot L2027-001: 312 of 500 (this station: 7 left of its lease)",
  // or the wait, or the end.
  std::string Text() const;
  // The quota's units not yet passed, as far as this station knows.
  int Remaining() const;
  const SlotPool& Pool() const { return m_pool; }

 private:
  void Queue(std::function<void()> task);
  void Answered(const LeaseAnswer& answer);

  std::unique_ptr<LeaseStore> m_store;
  QuotaView m_view;
  SlotPool m_pool;
  UiThread& m_ui;
  std::function<void()> m_changed;
  bool m_asking = false;
  bool m_exhausted = false;  // the last ask granted nothing
  bool m_lineDone = false;   // the store counts the quota's passes
  std::chrono::steady_clock::time_point m_askedAt;
  std::string m_storeError;
  int m_linePassed = 0;
  int m_passedSinceAnswer = 0;
  std::shared_ptr<bool> m_alive;         // read on the loop only: answers for a quota still here
  std::mutex m_mutex;                    // m_granted, and store calls made off the quota's thread
  std::vector<Lease> m_granted;          // every lease the store gave, to return what is unused
  std::unique_ptr<TaskThread> m_worker;  // the store calls, in order; last
};

// Station scope: leases from a counter file beside the record, locked while
// it is read and written, never followed through a link.
std::unique_ptr<LeaseStore> CounterFileLeases(const std::string& path, const std::string& jobId,
                                              std::optional<int> quota, const std::string& station);
// The counter file of a job beside a record.
std::string CounterFilePath(const std::string& recordPath, const std::string& jobId);

// Line scope: leases from the central database, each in one transaction.
struct JobRow {
  std::string jobId, name, lot, jobSha256;
  std::optional<int> quota;
  int lease = 1;
};
std::unique_ptr<LeaseStore> DatabaseLeases(const std::string& conninfo, JobRow job,
                                           const std::string& station);

// The passes a record file holds under each lease of a job.
std::map<std::string, int> PassesByLease(const std::string& recordPath, const std::string& jobId);
