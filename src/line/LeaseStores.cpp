// The two lease stores: a locked counter file for a station alone, and the
// central database for a line.
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "line/JobQuota.h"
#include "records/Database.h"

namespace {

using nlohmann::json;

// Eight random bytes become 16 hex digits; the buffer's 17th place is for the terminating zero.
std::string RandomId() {
  unsigned char bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  char hex[2 * sizeof bytes + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// Keeps no lease in memory: reserving, reporting, returning and listing each read the file afresh
// through Change, so processes sharing the file see one another's leases.
class CounterFile : public LeaseStore {
 public:
  CounterFile(std::string path, std::string jobId, std::optional<int> quota, std::string station)
      : m_path(std::move(path)),
        m_jobId(std::move(jobId)),
        m_quota(quota),
        m_station(std::move(station)) {}

  LeaseAnswer Reserve(int slots) override {
    LeaseAnswer answer;
    answer.error = Change([&](json& doc) {
      // A closed lease of 10 with 4 returned counts 6 leased and 6 passed; an open one of 10 with
      // 3 passed counts 10 leased and 3 passed. Together that is 16 leased and 9 passed: an open
      // lease holds its whole grant against the quota.
      int leased = 0, passed = 0;
      for (const json& lease : doc["leases"]) {
        leased += lease.value("granted", 0) - lease.value("returned", 0);
        passed += lease.value("state", "") == "open"
                      ? lease.value("passed", 0)
                      : lease.value("granted", 0) - lease.value("returned", 0);
      }
      // Set before the early return, so an ask that is granted nothing still learns how far the
      // job is.
      answer.linePassed = passed;
      const int granted = GrantableSlots(m_quota, slots, leased);
      if (granted == 0) return;
      Lease lease{RandomId(), granted};
      doc["leases"].push_back({{"lease_id", lease.id},
                               {"station", m_station},
                               {"granted", granted},
                               {"returned", 0},
                               {"passed", 0},
                               {"state", "open"}});
      answer.lease = lease;
    });
    return answer;
  }

  // Overwrites the total, so the same report may be sent again. An id that is not in the file
  // changes nothing and is no error.
  std::string Report(const std::string& leaseId, int passed) override {
    return Change([&](json& doc) {
      for (json& lease : doc["leases"])
        if (lease.value("lease_id", "") == leaseId) lease["passed"] = passed;
    });
  }

  std::string Return(const std::string& leaseId, int unused) override {
    return Change([&](json& doc) {
      for (json& lease : doc["leases"])
        if (lease.value("lease_id", "") == leaseId && lease.value("state", "") == "open") {
          // Kept between 0 and the grant: for a lease of 10, 12 unused becomes 10 and -1 becomes
          // 0. Only an open lease gets here, so a second return cannot alter the first.
          lease["returned"] = std::clamp(unused, 0, lease.value("granted", 0));
          lease["state"] = "closed";
        }
    });
  }

  std::vector<Lease> OpenLeases(std::string& error) override {
    std::vector<Lease> open;
    error = Change([&](json& doc) {
      for (const json& lease : doc["leases"])
        if (lease.value("station", "") == m_station && lease.value("state", "") == "open")
          open.push_back({lease.value("lease_id", ""), lease.value("granted", 0)});
    });
    return open;
  }

  std::string Name() const override { return "the counter file"; }

 private:
  // Reads the file under its lock, lets change edit it, writes it back.
  template <typename Fn>
  std::string Change(Fn&& change) {
    // Opened for reading and writing in one go, since the same descriptor carries the lock from
    // the read to the write. A missing file is created empty.
    const int fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) return m_path + ": " + std::strerror(errno);
    // Waits until any other holder lets go. Reading before this could miss a lease being written,
    // and the same slots would be granted twice.
    if (flock(fd, LOCK_EX) != 0) {
      const std::string error = m_path + ": " + std::strerror(errno);
      close(fd);
      return error;
    }
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    // An empty file starts a new document. Text that does not parse gives a discarded value, which
    // the next test rejects, leaving the file as it was.
    json doc = text.empty() ? json::object() : json::parse(text, nullptr, false);
    std::string error;
    // The stored id is compared because two job ids can lead to the same file name; see
    // CounterFilePath.
    if (!doc.is_object() || (doc.contains("job_id") && doc["job_id"] != m_jobId)) {
      error = m_path + ": not this job's counter file";
    } else {
      doc["job_id"] = m_jobId;
      if (!doc.contains("leases") || !doc["leases"].is_array()) doc["leases"] = json::array();
      change(doc);
      const std::string out = doc.dump(1) + "\n";
      // Emptied first so that a shorter text leaves no old tail, and written at offset 0 because
      // reading moved the file position to the end. fsync comes before success is reported.
      if (ftruncate(fd, 0) != 0 ||
          pwrite(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size()) ||
          fsync(fd) != 0)
        error = m_path + ": " + std::strerror(errno);
    }
    close(fd);  // the lock goes with it
    return error;
  }

  std::string m_path;
  std::string m_jobId;
  std::optional<int> m_quota;
  std::string m_station;
};

// The job's row first (the first station of a job makes it), then the lease
// under the row's lock, in one transaction: a second station's grant waits
// for the first and sees what it took.
constexpr const char* kJobRowSql =
    "INSERT INTO jobs (job_id, name, lot, quota, lease, job_sha256) "
    "VALUES ($1, $2, $3, NULLIF($4, '')::integer, $5::integer, $6) ON CONFLICT (job_id) DO NOTHING";
// The row stays locked until the transaction ends, so the sum in the grant that follows cannot
// miss another station's grant.
constexpr const char* kLockJobSql = "SELECT quota FROM jobs WHERE job_id = $1 FOR UPDATE";
// With a quota of 500 and 495 leased, an ask for 10 inserts a lease of 5; with 500 leased no row
// is inserted or returned. A job without a quota grants the full ask.
constexpr const char* kGrantSql =
    "WITH leased AS (SELECT COALESCE(sum(granted - returned), 0) AS n FROM job_leases "
    "WHERE job_id = $1), "
    "allowed AS (SELECT CASE WHEN j.quota IS NULL THEN $3::integer "
    "ELSE least($3::integer, greatest(j.quota - leased.n, 0)) END AS n "
    "FROM jobs AS j, leased WHERE j.job_id = $1) "
    "INSERT INTO job_leases (job_id, station, granted) "
    "SELECT $1, $2, allowed.n FROM allowed WHERE allowed.n > 0 RETURNING lease_id, granted";
// An open lease counts what its station said; a closed one all it did not return.
constexpr const char* kLinePassedSql =
    "SELECT COALESCE(sum(CASE state WHEN 'open' THEN passed ELSE granted - returned END), 0) "
    "FROM job_leases WHERE job_id = $1";
// Never lowers the count, so a repeated or late report with a smaller total does no harm.
constexpr const char* kReportSql =
    "UPDATE job_leases SET passed = greatest(passed, $2::integer) WHERE lease_id = $1::uuid";
// Limited to between 0 and the grant, and only for an open lease, so returning twice keeps the
// first figure.
constexpr const char* kReturnSql =
    "UPDATE job_leases SET returned = least(granted, greatest($2::integer, 0)), state = 'closed', "
    "closed = now() WHERE lease_id = $1::uuid AND state = 'open'";
constexpr const char* kOpenSql =
    "SELECT lease_id, granted FROM job_leases WHERE job_id = $1 AND station = $2 AND state = "
    "'open' ORDER BY opened";

// Holds one connection across calls. It is opened when a call first needs it and dropped when a
// step fails, so the next call connects again.
class DatabaseStore : public LeaseStore {
 public:
  DatabaseStore(const std::string& conninfo, JobRow job, std::string station)
      : m_database(conninfo), m_job(std::move(job)), m_station(std::move(station)) {}

  // Each step runs only if those before it succeeded, and the first error is the one returned. The
  // job's row is inserted before BEGIN, so it stays even if the grant is undone.
  LeaseAnswer Reserve(int slots) override {
    LeaseAnswer answer;
    std::vector<std::vector<std::string>> rows;
    answer.error = Connected();
    if (answer.error.empty())
      answer.error = m_database.Query(
          kJobRowSql,
          {m_job.jobId, m_job.name, m_job.lot, m_job.quota ? std::to_string(*m_job.quota) : "",
           std::to_string(m_job.lease), m_job.jobSha256},
          rows);
    if (answer.error.empty()) answer.error = m_database.Exec("BEGIN");
    if (answer.error.empty()) answer.error = m_database.Query(kLockJobSql, {m_job.jobId}, rows);
    if (answer.error.empty())
      answer.error =
          m_database.Query(kGrantSql, {m_job.jobId, m_station, std::to_string(slots)}, rows);
    if (answer.error.empty()) answer.error = m_database.Exec("COMMIT");
    // Dropping the connection also ends an open transaction, which releases the row lock other
    // stations wait for.
    if (!answer.error.empty()) {
      Drop();
      return answer;
    }
    // COMMIT does not touch rows, so they are still the grant's. No row with no error means that
    // nothing was left to grant.
    if (!rows.empty()) answer.lease = Lease{rows[0][0], std::stoi(rows[0][1])};
    // Asked after the commit: if this fails, the lease is already granted and must still reach the
    // caller, so linePassed just stays -1 for unknown.
    if (m_database.Query(kLinePassedSql, {m_job.jobId}, rows).empty() && !rows.empty())
      answer.linePassed = std::stoi(rows[0][0]);
    return answer;
  }

  std::string Report(const std::string& leaseId, int passed) override {
    std::vector<std::vector<std::string>> rows;
    std::string error = Connected();
    if (error.empty())
      error = m_database.Query(kReportSql, {leaseId, std::to_string(passed)}, rows);
    if (!error.empty()) Drop();
    return error;
  }

  std::string Return(const std::string& leaseId, int unused) override {
    std::vector<std::vector<std::string>> rows;
    std::string error = Connected();
    if (error.empty())
      error = m_database.Query(kReturnSql, {leaseId, std::to_string(unused)}, rows);
    if (!error.empty()) Drop();
    return error;
  }

  std::vector<Lease> OpenLeases(std::string& error) override {
    std::vector<Lease> open;
    std::vector<std::vector<std::string>> rows;
    error = Connected();
    if (error.empty()) error = m_database.Query(kOpenSql, {m_job.jobId, m_station}, rows);
    if (!error.empty()) Drop();
    for (const auto& row : rows) open.push_back({row[0], std::stoi(row[1])});
    return open;
  }

  std::string Name() const override { return "the database"; }

 private:
  // An empty string means ready to query, whether the connection was open already or has just been
  // made.
  std::string Connected() { return m_database.Connected() ? "" : m_database.Connect(); }
  // A failed call leaves no transaction half open: the next one starts clean.
  void Drop() { m_database.Disconnect(); }

  Database m_database;
  JobRow m_job;
  std::string m_station;
};

}  // namespace

std::unique_ptr<LeaseStore> CounterFileLeases(const std::string& path, const std::string& jobId,
                                              std::optional<int> quota,
                                              const std::string& station) {
  return std::make_unique<CounterFile>(path, jobId, quota, station);
}

// For record "/data/run.log" and job "A/7" this gives "/data/.run.log.job-A_7.count". Job "A_7"
// gives the same path, and Change then refuses whichever job did not write the file first.
std::string CounterFilePath(const std::string& recordPath, const std::string& jobId) {
  const std::filesystem::path record(recordPath);
  std::string safe;
  for (char c : jobId) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_';
  return (record.parent_path() / ("." + record.filename().string() + ".job-" + safe + ".count"))
      .string();
}

std::unique_ptr<LeaseStore> DatabaseLeases(const std::string& conninfo, JobRow job,
                                           const std::string& station) {
  return std::make_unique<DatabaseStore>(conninfo, std::move(job), station);
}
