/*
 * Gives back the quota lease of a stopped station, and reports what was built for a job from the
 * database or from record files. AddJobRecordsCommands binds the options of both commands to one
 * JobRecordsRequest; after the parse, RunJobRecords checks the database option and calls Release
 * or ShowReport. ShowReport reads the job manifest, gathers records and leases, has Report count
 * them into one JSON object, then prints that or writes it to a file, signed on demand. Of the
 * two, only Release changes the database.
 */
#include "cli/JobReport.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "bundle/Bundle.h"
#include "cli/BundleCommand.h"
#include "cli/CliView.h"
#include "cli/RecordsCommand.h"
#include "job/Job.h"
#include "qt/CommandLine.h"
#include "qt/SignalWatch.h"
#include "records/Database.h"
#include "serial/TerminalText.h"

namespace {

using nlohmann::ordered_json;

// Hands `code` back so that a caller can print the error and leave in one return statement.
int Fail(const std::string& text, int code = EXIT_USAGE) {
  std::fprintf(stderr, "error: %s\n", text.c_str());
  return code;
}

// A dead station's lease: what its recorded passes did not use goes back.
constexpr const char* kReleaseSql =
    "UPDATE job_leases AS l SET state = 'released', closed = now(), "
    "returned = greatest(0, l.granted - greatest(l.passed, (SELECT count(*) FROM units "
    "WHERE lease_id = l.lease_id::text AND result = 'pass')::integer)) "
    "WHERE l.lease_id = $1::uuid AND l.state = 'open' RETURNING l.station, l.granted, l.returned";

// Without --yes it stops before the database is contacted. With --yes the same warning is still
// printed, and the lease is closed.
int Release(const JobRecordsRequest& request) {
  const std::string warning = "a station still running on lease " + TerminalText(request.lease) +
                              " could use its free slots a second time, and the job would pass "
                              "its quota";
  if (!request.yes) return Fail(warning + "; make sure it is stopped, then add --yes");
  std::fprintf(stderr, "warning: %s\n", warning.c_str());
  Database database(request.database);
  database.SetStopFd(SignalStopFd());
  std::vector<std::vector<std::string>> rows;
  std::string error = database.Connect();
  // The update takes the larger of the lease's `passed` and the number of pass records carrying
  // its id, so a recorded pass is not given back as a free slot. With granted 50, passed 30 and 32
  // such records, returned is 50 - 32 = 18; greatest(0, ...) stops it going negative.
  if (error.empty()) error = database.Query(kReleaseSql, {request.lease}, rows);
  if (!error.empty()) return Fail(database.Name() + ": " + error, EXIT_RUN_FAILED);
  // Only an open lease matches, so an unknown id and a lease already released both give no row. A
  // second release therefore gives nothing back twice.
  if (rows.empty()) return Fail("no open lease " + TerminalText(request.lease), EXIT_RUN_FAILED);
  std::printf("lease %s of station %s released: %s of its %s slots given back\n",
              TerminalText(request.lease).c_str(), TerminalText(rows[0][0]).c_str(),
              rows[0][2].c_str(), rows[0][1].c_str());
  return EXIT_RUN_OK;
}

// One lease as the database has it. ShowReport fills the first four fields and `open` by position,
// so their order must follow its SELECT list.
struct LeaseFigures {
  std::string station;
  int granted = 0, used = 0, returned = 0;
  bool open = false;
};

// The report over the job's records (and, from the database, its leases).
ordered_json Report(const Job& job, const std::string& jobSha256,
                    const std::vector<nlohmann::json>& records,
                    const std::map<std::string, LeaseFigures>& leases) {
  std::vector<std::string> passed;
  ordered_json failures = ordered_json::array();
  std::string first, last;
  std::map<std::string, int> usedByLease;
  for (const nlohmann::json& record : records) {
    // A line that was not JSON arrives as a discarded value, which is no object; it is skipped and
    // counts neither as a pass nor as a failure.
    if (!record.is_object()) continue;
    // Record files can hold units of other jobs or of none, so the job id is tested here even
    // though the database query has already selected by it.
    const auto jobField = record.find("job");
    if (jobField == record.end() || !jobField->is_object() ||
        jobField->value("job_id", "") != job.jobId)
      continue;
    const std::string time = record.value("time", "");
    // Times are compared as text, which follows their order in time only while they share one
    // fixed-width form and one zone, such as 2027-01-01T17:30:00Z.
    if (first.empty() || time < first) first = time;
    if (time > last) last = time;
    // Any result other than "pass", or none, makes the record a failure. Attempts are not merged
    // by unit: a unit that failed once and then passed adds one to each count.
    if (record.value("result", "") == "pass") {
      passed.push_back(record.value("unit_id", ""));
      if (const auto lease = jobField->find("lease_id");
          lease != jobField->end() && lease->is_string())
        ++usedByLease[lease->get<std::string>()];
    } else {
      failures.push_back({{"unit_id", record.value("unit_id", "")},
                          {"station", record.value("station", "")},
                          {"time", time},
                          {"reason", record.value("reason", "")}});
    }
  }
  // Sorting makes the digest independent of reading order, so the same passed ids give the same
  // value from the database and from files. Each id ends in a newline, and an id that passed twice
  // is hashed twice.
  std::sort(passed.begin(), passed.end());
  std::string list;
  for (const std::string& id : passed) list += id + "\n";
  ordered_json leaseList = ordered_json::array();
  int held = 0;
  for (const auto& [id, figures] : leases) {
    // A lease without passes among the records gets 0 from usedByLease. With granted 50, 30 used
    // by the table and 32 by the records, used is 32, and the lease holds 50 - 32 = 18 slots if it
    // is open.
    const int used = std::max(figures.used, usedByLease[id]);
    if (figures.open) held += std::max(0, figures.granted - used);
    leaseList.push_back({{"lease_id", id},
                         {"station", figures.station},
                         {"granted", figures.granted},
                         {"used", used},
                         {"returned", figures.returned},
                         {"open", figures.open}});
  }
  return ordered_json{{"job_id", job.jobId},
                      {"name", job.name},
                      {"lot", job.lot},
                      {"job_sha256", jobSha256},
                      {"quota", job.quota ? ordered_json(*job.quota) : ordered_json()},
                      {"passes", passed.size()},
                      {"failures", failures.size()},
                      {"failed_units", failures},
                      {"slots_held", held},
                      {"leases", leaseList},
                      {"first_unit", first.empty() ? ordered_json() : ordered_json(first)},
                      {"last_unit", last.empty() ? ordered_json() : ordered_json(last)},
                      {"passed_units_sha256", Sha256Hex(list)}};
}

// Reads from a const object, where operator[] cannot add a missing key, so every key used here
// must be set by Report, with null for an absent quota or time.
std::string ReportText(const ordered_json& r) {
  std::string text = "job " + TerminalText(r["name"].get<std::string>()) + ", lot " +
                     TerminalText(r["lot"].get<std::string>()) + " (id " +
                     TerminalText(r["job_id"].get<std::string>()) + ")\n";
  text += "quota: " + (r["quota"].is_null() ? std::string("none") : r["quota"].dump()) +
          "; passes: " + r["passes"].dump() + "; failures: " + r["failures"].dump() +
          "; slots held by open leases: " + r["slots_held"].dump() + "\n";
  for (const auto& f : r["failed_units"])
    text += "  failed " + TerminalText(f["unit_id"].get<std::string>()) + " at " +
            TerminalText(f["station"].get<std::string>()) + ": " +
            TerminalText(f["reason"].get<std::string>()) + "\n";
  for (const auto& l : r["leases"])
    text += "  lease " + l["lease_id"].get<std::string>() + " of " +
            TerminalText(l["station"].get<std::string>()) + ": granted " + l["granted"].dump() +
            ", used " + l["used"].dump() + ", returned " + l["returned"].dump() +
            (l["open"].get<bool>() ? ", open" : "") + "\n";
  text += "first unit: " + (r["first_unit"].is_null() ? "-" : r["first_unit"].get<std::string>()) +
          "; last unit: " + (r["last_unit"].is_null() ? "-" : r["last_unit"].get<std::string>()) +
          "\n";
  text += "passed units sha256: " + r["passed_units_sha256"].get<std::string>() + "\n";
  return text;
}

int ShowReport(const JobRecordsRequest& request) {
  Job job;
  std::string jobSha256;
  if (const std::string problem = ReadJobManifest(request.job, job, jobSha256); !problem.empty())
    return Fail("job " + TerminalText(request.job) + ": " + problem);
  if (!request.signKey.empty() && request.out.empty())
    return Fail("--sign needs --out FILE (the signature goes beside it, as FILE.minisig)");
  std::vector<nlohmann::json> records;
  std::map<std::string, LeaseFigures> leases;
  // Leases come only from the database. From record files the map stays empty, so slots_held is 0
  // even when passes name a lease.
  if (!request.database.empty()) {
    Database database(request.database);
    database.SetStopFd(SignalStopFd());
    std::vector<std::vector<std::string>> rows;
    std::string error = database.Connect();
    if (error.empty())
      error = database.Query("SELECT record::text FROM units WHERE job_id = $1", {job.jobId}, rows);
    // The `false` makes bad JSON a discarded value instead of an exception. This loop must run
    // before the second query reuses `rows`.
    for (const auto& row : rows) records.push_back(nlohmann::json::parse(row[0], nullptr, false));
    if (error.empty())
      error = database.Query(
          "SELECT lease_id::text, station, granted, passed, returned, state FROM job_leases "
          "WHERE job_id = $1",
          {job.jobId}, rows);
    if (!error.empty()) return Fail(database.Name() + ": " + error, EXIT_RUN_FAILED);
    for (const auto& row : rows)
      leases[row[0]] = {row[1], std::stoi(row[2]), std::stoi(row[3]), std::stoi(row[4]),
                        row[5] == "open"};
  } else {
    for (const std::string& path : request.records) {
      std::ifstream in(path);
      if (!in) return Fail("record " + TerminalText(path) + ": cannot read it");
      std::string line;
      while (std::getline(in, line)) records.push_back(nlohmann::json::parse(line, nullptr, false));
    }
  }
  const ordered_json report = Report(job, jobSha256, records, leases);
  // The replace handler keeps invalid UTF-8 from making dump() throw. This one string is both the
  // file's content and the signed message; changing it for only one of them would break the
  // signature.
  const std::string text =
      request.json ? report.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n"
                   : ReportText(report);
  if (request.out.empty()) {
    std::fputs(text.c_str(), stdout);
    return EXIT_RUN_OK;
  }
  std::vector<std::pair<std::string, std::string>> files{{request.out, text}};
  // The key is read and the signature made before a file is opened, so an unusable key leaves an
  // existing report untouched.
  if (!request.signKey.empty()) {
    const std::optional<SecretKey> key = ReadSigningKey(request.signKey);
    if (!key) return EXIT_USAGE;
    files.emplace_back(request.out + ".minisig",
                       SignMessage(*key, text, "job report " + job.jobId));
  }
  for (const auto& [path, content] : files) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return Fail(TerminalText(path) + ": cannot write it", EXIT_RUN_FAILED);
  }
  std::printf(
      "%s%s\n", TerminalText(request.out).c_str(),
      request.signKey.empty() ? "" : (" and " + TerminalText(request.out) + ".minisig").c_str());
  return EXIT_RUN_OK;
}

}  // namespace

JobRecordsCommands AddJobRecordsCommands(CLI::App* records, JobRecordsRequest& request) {
  JobRecordsCommands c{};
  c.release = records->add_subcommand(
      "job-release", "Give a dead station's quota lease back (it must not be running)");
  c.release->add_option("--lease", request.lease, "the lease id")->required();
  AddInsecureFlag(
      c.release,
      c.release->add_option("--database", request.database, "PostgreSQL connection string or URI")
          ->required(),
      request.databaseInsecure);
  c.release->add_flag("--yes", request.yes, "the station holding it is stopped for good");
  c.report = records->add_subcommand(
      "job-report", "What the line built for a job: quota, passes, failures, leases");
  c.report->add_option("--job", request.job, "the job file (.qxjob)")->required();
  auto* database =
      c.report->add_option("--database", request.database, "report from this database");
  auto* record = c.report->add_option("--record", request.records,
                                      "report from these record files (JSON Lines)");
  // Both sources together are a parse error; neither is allowed by the parser and is caught in
  // RunJobRecords.
  database->excludes(record);
  AddInsecureFlag(c.report, database, request.databaseInsecure);
  c.report->add_flag("--json", request.json, "one JSON object");
  c.report->add_option("--out", request.out, "write the report to this file");
  c.report->add_option("--sign", request.signKey,
                       "sign the report with this minisign secret key (FILE.minisig beside --out)");
  return c;
}

int RunJobRecords(const JobRecordsCommands& c, const JobRecordsRequest& request) {
  if (!c.release->parsed() && !c.report->parsed()) return -1;
  // An empty database option passes, which lets a report from record files go on.
  if (!DatabaseOptionValid(request.database, request.databaseInsecure)) return EXIT_USAGE;
  if (c.release->parsed()) return Release(request);
  if (request.database.empty() && request.records.empty())
    return Fail("records job-report needs --database URL or --record FILE...");
  return ShowReport(request);
}
