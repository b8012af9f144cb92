// Jobs on the line: three stations in three processes on one job whose quota
// a real PostgreSQL counts; the database away and back; a station killed
// holding a lease and started again; a failed unit's slot given back; every
// refusal of a job before any port opens.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "E2eSupport.h"
#include "HttpClient.h"
#include "JobFixture.h"
#include "PgServer.h"

namespace {

using namespace e2e;
using nlohmann::json;

// An upper bound for waiting on a station, not an expected run time: the polling loops that use it
// as a deadline leave as soon as their condition holds.
constexpr int kStationMs = 120'000;

// The tests run simulators and command-line stations as child processes, then compare counts taken
// in different places: the JSON records, the units table and the simulators' own summaries. A
// station that overran its quota but recorded it wrongly would still show up in the simulators'
// count of programmed units.
class JobLineTest : public PgSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.Ok());
    ASSERT_EQ(fixture.made, "");
  }

  // Called by the tests that need a central store. In the others `database` stays empty, and
  // StationArgs then leaves --database out.
  void StartDatabase() {
    ASSERT_TRUE(server->Ok()) << server->Error();
    ASSERT_TRUE(server->Start()) << ReadText(server->Dir() + "/server.log");
    // The counter outlives the single test, so databases made in one process are named jobs1,
    // jobs2 and so on, and rows of one test cannot enter another's counts.
    static int databases = 0;
    dbname = "jobs" + std::to_string(++databases);
    database = server->NewDatabase(dbname);
    const ChildResult init = RunCli(scratch, {"records", "init-db", "--database", database});
    ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
  }

  // The job of the cases: DSP/ARM only, so that a unit is quick.
  std::string MakeJob(std::optional<int> quota, int lease, QuotaScope scope) {
    // Starts from the fixture's settings and changes what the quota tests depend on. The file is
    // named after the running test, so a second call in the same test would use the same file
    // name.
    Job job = fixture.Settings();
    job.target = "dsp";
    job.quota = quota;
    job.lease = lease;
    job.quotaScope = scope;
    return fixture.Create(job, TestName() + ".qxjob");
  }

  // A V2 unit on `port`, plugged in `runs` times in turn.
  CChild& StartSim(const std::string& port, int runs, std::vector<std::string> more = {}) {
    auto sim = std::make_unique<CChild>();
    // The dump path is stored in `dumps` and passed to the simulator in one step. Together with
    // the push to `sims` below, this keeps dumps[i] the folder of sims[i], which ProgrammedUnits
    // relies on.
    std::vector<std::string> args{"--link",
                                  scratch.PortLink(port),
                                  "--dump",
                                  dumps.emplace_back(scratch.NewPath("dump")),
                                  "--generation",
                                  "2",
                                  "--finish-ms",
                                  "100",
                                  "--replug-after-run",
                                  "300",
                                  "--runs",
                                  std::to_string(runs)};
    args.insert(args.end(), more.begin(), more.end());
    EXPECT_EQ(sim->Start(kSimPath, args, scratch.NewPath("sim-" + port)), 0);
    // Waits for the simulator's first line of output, so that a caller can start a station on the
    // port right after this returns.
    EXPECT_TRUE(sim->WaitForOutput("\n", kSimStartMs, false)) << sim->Err();
    // The vector holds pointers, so the reference returned below stays valid when more simulators
    // are added. It ends when `sims` is cleared.
    sims.push_back(std::move(sim));
    return *sims.back();
  }

  // The options shared by the stations here; callers append their own, such as --count or
  // --metrics. The key that vouches for the job and the key that vouches for the firmware are
  // separate options.
  std::vector<std::string> StationArgs(const std::string& job, const std::string& port,
                                       const std::string& name, const std::string& record) {
    std::vector<std::string> args{"station",
                                  "--job",
                                  job,
                                  "--job-key",
                                  fixture.jobKey.publicFile,
                                  "--trusted-key",
                                  fixture.firmwareKey.publicFile,
                                  "--port",
                                  port,
                                  "--record",
                                  record,
                                  "--station-name",
                                  name};
    if (!database.empty()) {
      args.push_back("--database");
      args.push_back(database);
    }
    return args;
  }

  // A station on COM1 killed (SIGKILL) once its record holds a pass: it
  // dies holding its lease.
  void KillAfterFirstPass(const std::string& job, const std::string& jobId,
                          const std::string& record) {
    CChild station;
    ASSERT_EQ(station.Start(kCliPath, StationArgs(job, "COM1", "st-1", record),
                            scratch.NewPath("station")),
              0);
    const auto deadline = Deadline(kStationMs);
    // The short pause makes the kill follow closely on the first recorded pass, while the lease
    // still has unused slots. If no pass comes by the deadline, the station is killed all the same
    // and the caller's checks on the record tell.
    while (RecordPasses({record}, jobId) < 1 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // SIGKILL cannot be caught, so the station has no chance to close its lease or give slots
    // back.
    station.Signal(SIGKILL);
    // Waits for the process to be gone before the caller starts another station on the same port
    // and record.
    station.Wait(kSimStopMs);
  }

  // The simulators' units that were programmed (each a run of its own).
  int ProgrammedUnits() {
    // Stops the simulators before reading their summaries, then adds up the programMode frames; a
    // summary without that count adds 0. Call it once, at the end of a test: `sims` is emptied but
    // `dumps` is not, so simulators started afterwards would be paired with the wrong folders.
    int units = 0;
    for (size_t i = 0; i < sims.size(); ++i) {
      sims[i]->Signal(SIGTERM);
      sims[i]->Wait(kSimStopMs);
      const json summary = json::parse(ReadText(dumps[i] + "/summary.json"), nullptr, false);
      EXPECT_TRUE(summary.is_object()) << dumps[i];
      if (summary.is_object()) units += summary["frames"].value("programMode", 0);
    }
    sims.clear();
    return units;
  }

  // Reads the files from the start on each call, so it can be polled while stations are still
  // writing. Besides counting, it checks that a pass names the expected job and a lease, so a
  // wrong line fails the test even when the total is right.
  static int RecordPasses(const std::vector<std::string>& records, const std::string& jobId) {
    int passes = 0;
    for (const std::string& record : records)
      for (const json& line : JsonLines(ReadText(record))) {
        if (!line.is_object() || line.value("result", "") != "pass") continue;
        EXPECT_TRUE(line["job"].is_object());
        EXPECT_EQ(line["job"].value("job_id", ""), jobId);
        EXPECT_TRUE(line["job"]["lease_id"].is_string()) << "a pass names its lease";
        ++passes;
      }
    return passes;
  }

  int DatabasePasses(const std::string& jobId) const {
    const auto rows = server->Query(
        dbname, "SELECT count(*) FROM units WHERE job_id = '" + jobId + "' AND result = 'pass'");
    // count(*) yields exactly one row, so any other result means the query failed. The -1 then
    // differs from every possible count instead of looking like zero passes.
    return rows.size() == 1 ? std::atoi(rows[0].c_str()) : -1;
  }

  // Declared first and so destroyed last, after the simulators whose port links and dumps were
  // placed in it.
  CScratch scratch;
  JobFixture fixture{TestName()};
  std::string dbname;
  std::string database;
  std::vector<std::unique_ptr<CChild>> sims;
  std::vector<std::string> dumps;
};

// Every station's record and the database agree on exactly the quota, and
// the simulators programmed no unit beyond it.
TEST_F(JobLineTest, ThreeStationsNeverPassTheLineQuota) {
  StartDatabase();
  // The quota is no multiple of the lease: after two full leases of 2, one slot is left of the 5,
  // so a third full lease would go beyond the quota.
  const std::string job = MakeJob(5, 2, QuotaScope::Line);
  ASSERT_FALSE(job.empty());
  // Loads the job with its two keys just to learn its id, by which the records and database rows
  // are matched below.
  const std::string jobId =
      LoadJob(job, {{fixture.jobKey.key, ""}}, {{fixture.firmwareKey.key, ""}}).job.jobId;
  std::vector<std::string> records;
  std::vector<std::unique_ptr<CChild>> stations;
  for (int i = 1; i <= 3; ++i) {
    const std::string port = "COM" + std::to_string(i);
    // Three simulators with three runs each offer nine units for five slots, so the line has to
    // stop at the quota and not for want of units.
    StartSim(port, 3);
    records.push_back(scratch.NewPath("record") + ".jsonl");
    auto station = std::make_unique<CChild>();
    std::vector<std::string> args =
        StationArgs(job, port, "st-" + std::to_string(i), records.back());
    // With at most three units per station, no station can fill the quota of five alone; at least
    // two must take a lease, as checked near the end.
    args.insert(args.end(), {"--count", "3"});
    ASSERT_EQ(station->Start(kCliPath, args, scratch.NewPath("station")), 0);
    stations.push_back(std::move(station));
  }
  for (auto& station : stations) {
    const ChildResult end = station->Wait(kStationMs);
    EXPECT_EQ(end.exitCode, 0) << station->Err();
  }
  // Each comparison adds 0 or 1. Only one message is required, because a station may also end on
  // reaching its --count.
  int said = 0;
  for (auto& station : stations)
    said += station->Err().find("job Order 4711: quota of 5 reached") != std::string::npos;
  EXPECT_GE(said, 1) << "a station that ends on the quota says so";
  EXPECT_EQ(RecordPasses(records, jobId), 5);
  EXPECT_EQ(DatabasePasses(jobId), 5);
  EXPECT_EQ(ProgrammedUnits(), 5) << "a unit beyond the quota gets no firmware";
  // Granted less returned is what the leases still hold of the quota. Slots handed back by
  // stations that stopped must not be counted twice.
  const auto leased = server->Query(
      dbname, "SELECT sum(granted - returned) FROM job_leases WHERE job_id = '" + jobId + "'");
  ASSERT_EQ(leased.size(), 1u);
  EXPECT_LE(std::atoi(leased[0].c_str()), 5);

  // The report from the records and from the database: the same figures,
  // the list of passed units fingerprinted, and a signature minisign accepts.
  std::vector<std::string> passed;
  for (const std::string& record : records)
    for (const json& line : JsonLines(ReadText(record)))
      if (line.value("result", "") == "pass") passed.push_back(line.value("unit_id", ""));
  // The fingerprint is taken over the ids in sorted order, each followed by a newline, so it does
  // not depend on which station passed a unit first. Ids b and a give the text "a\nb\n".
  std::sort(passed.begin(), passed.end());
  std::string list;
  for (const std::string& id : passed) list += id + "\n";
  // --record comes last because the record paths of all three stations are appended after it.
  std::vector<std::string> fromRecords{"records", "job-report", "--job", job, "--json", "--record"};
  fromRecords.insert(fromRecords.end(), records.begin(), records.end());
  const std::string reportPath = scratch.NewPath("report") + ".json";
  // The first run builds the report from the records and prints it; the second builds it from the
  // database, writes it to a file and signs it. Both must meet the same expectations.
  for (const std::vector<std::string>& args :
       {fromRecords, std::vector<std::string>{"records", "job-report", "--job", job, "--json",
                                              "--database", database, "--out", reportPath, "--sign",
                                              fixture.Path("job.key")}}) {
    const ChildResult result = RunCli(scratch, args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // The signing key is the last argument only in the second run, which tells whether to read the
    // report from the file or from standard output.
    const json report = json::parse(
        args.back() == fixture.Path("job.key") ? ReadText(reportPath) : result.out, nullptr, false);
    ASSERT_TRUE(report.is_object()) << result.out;
    EXPECT_EQ(report["passes"], 5);
    EXPECT_EQ(report["failures"], 0);
    EXPECT_EQ(report["quota"], 5);
    EXPECT_EQ(report["passed_units_sha256"], Sha256Hex(list));
  }
  const json fromDatabase = json::parse(ReadText(reportPath));
  int used = 0;
  std::set<std::string> stationsWithLeases;
  for (const json& lease : fromDatabase["leases"]) {
    used += lease["used"].get<int>();
    stationsWithLeases.insert(lease["station"].get<std::string>());
    EXPECT_FALSE(lease["open"].get<bool>()) << "every station stopped cleanly";
  }
  EXPECT_EQ(used, 5);
  EXPECT_GE(stationsWithLeases.size(), 2u);
  // The real minisign's verdict on the report: its exit code.
  const auto verify = [&] {
    // Without an option naming the signature file, minisign looks for the report's path with
    // .minisig added, so this also checks where --sign put the signature.
    CChild minisign;
    EXPECT_EQ(minisign.Start("/usr/bin/minisign",
                             {"-V", "-q", "-m", reportPath, "-p", fixture.jobKey.publicFile},
                             scratch.NewPath("minisign")),
              0);
    return minisign.Wait(kCliTimeoutMs).exitCode;
  };
  EXPECT_EQ(verify(), 0);
  // A trailing space leaves the JSON's meaning unchanged but alters the signed bytes, so the check
  // must fail on the bytes and not on the content.
  JobFixture::Write(reportPath, ReadText(reportPath) + " ");
  EXPECT_NE(verify(), 0) << "a changed report fails the check";
}

// The database stopped after the second pass and started again: the
// stations go on within their leases and wait for the rest, and the line
// still ends at exactly the quota.
TEST_F(JobLineTest, DatabaseAwayAndBackKeepsTheQuota) {
  // Set before the stations start, since a child process takes its environment at start. The 2
  // seconds are shorter than the outage of 4 seconds below, so a wait on the database can run out
  // while it is away.
  const ScopedEnv limit("QX4400_DB_TIMEOUT_MS", "2000");
  StartDatabase();
  const std::string job = MakeJob(5, 2, QuotaScope::Line);
  ASSERT_FALSE(job.empty());
  const std::string jobId =
      LoadJob(job, {{fixture.jobKey.key, ""}}, {{fixture.firmwareKey.key, ""}}).job.jobId;
  std::vector<std::string> records;
  std::vector<std::unique_ptr<CChild>> stations;
  for (int i = 1; i <= 3; ++i) {
    const std::string port = "COM" + std::to_string(i);
    StartSim(port, 3, {"--baud", "115200"});
    records.push_back(scratch.NewPath("record") + ".jsonl");
    auto station = std::make_unique<CChild>();
    std::vector<std::string> args =
        StationArgs(job, port, "st-" + std::to_string(i), records.back());
    args.insert(args.end(), {"--count", "3"});
    ASSERT_EQ(station->Start(kCliPath, args, scratch.NewPath("station")), 0);
    stations.push_back(std::move(station));
  }
  const auto deadline = Deadline(kStationMs);
  while (RecordPasses(records, jobId) < 2 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The outage comes while the quota is still open.
  ASSERT_GE(RecordPasses(records, jobId), 2);
  // Had the line already reached five passes, the outage would prove nothing; the test then fails
  // here instead of passing for the wrong reason.
  ASSERT_LT(RecordPasses(records, jobId), 5);
  server->Stop();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  ASSERT_TRUE(server->Start());
  for (auto& station : stations) {
    const ChildResult end = station->Wait(kStationMs);
    EXPECT_EQ(end.exitCode, 0) << station->Err();
  }
  EXPECT_EQ(RecordPasses(records, jobId), 5);
  // Read after the stations have exited, so passes made during the outage must have reached the
  // table by then.
  EXPECT_EQ(DatabasePasses(jobId), 5);
  EXPECT_EQ(ProgrammedUnits(), 5);
}

// A station killed holding a lease, started again under its name: it finds
// its open lease, counts its passes from its record and goes on with the rest.
TEST_F(JobLineTest, KilledStationResumesItsLease) {
  StartDatabase();
  // The first lease covers three of the four slots. The restarted station must use up that lease
  // and then take another for the fourth unit.
  const std::string job = MakeJob(4, 3, QuotaScope::Line);
  ASSERT_FALSE(job.empty());
  const std::string jobId =
      LoadJob(job, {{fixture.jobKey.key, ""}}, {{fixture.firmwareKey.key, ""}}).job.jobId;
  StartSim("COM1", 6);
  const std::string record = scratch.NewPath("record") + ".jsonl";
  // A fatal assertion inside the helper leaves only the helper; this wrapper makes it end the test
  // too.
  ASSERT_NO_FATAL_FAILURE(KillAfterFirstPass(job, jobId, record));
  const std::vector<json> before = JsonLines(ReadText(record));
  ASSERT_FALSE(before.empty());
  const std::string lease = before[0]["job"].value("lease_id", "");
  CChild second;
  // Port, record and station name are the same as before the kill: the name leads to the open
  // lease, and the record tells how many of its slots are used.
  ASSERT_EQ(
      second.Start(kCliPath, StationArgs(job, "COM1", "st-1", record), scratch.NewPath("station")),
      0);
  const ChildResult end = second.Wait(kStationMs);
  EXPECT_EQ(end.exitCode, 0) << second.Err();
  EXPECT_EQ(RecordPasses({record}, jobId), 4);
  int underFirstLease = 0;
  // Counts the passes from before and after the kill that carry the first lease's id. If the
  // restarted station had taken a new lease instead, fewer than three would match.
  for (const json& line : JsonLines(ReadText(record)))
    underFirstLease +=
        line.value("result", "") == "pass" && line["job"].value("lease_id", "") == lease;
  EXPECT_EQ(underFirstLease, 3) << "the lease taken up again after the crash";
  EXPECT_EQ(DatabasePasses(jobId), 4);
  // The kill can hit a unit that was already being programmed but has no pass recorded. That unit
  // makes one more than the four passes, hence five.
  EXPECT_LE(ProgrammedUnits(), 5) << "at most the unit cut off by the kill beyond the quota";
}

// A dead station's lease given back, only with --yes: its recorded passes
// stay counted, the rest is free for the line again.
TEST_F(JobLineTest, ReleaseGivesADeadStationsLeaseBack) {
  StartDatabase();
  const std::string job = MakeJob(6, 4, QuotaScope::Line);
  ASSERT_FALSE(job.empty());
  const std::string jobId =
      LoadJob(job, {{fixture.jobKey.key, ""}}, {{fixture.firmwareKey.key, ""}}).job.jobId;
  StartSim("COM1", 3);
  const std::string record = scratch.NewPath("record") + ".jsonl";
  ASSERT_NO_FATAL_FAILURE(KillAfterFirstPass(job, jobId, record));
  const std::string lease = JsonLines(ReadText(record))[0]["job"].value("lease_id", "");
  // What the units table holds decides the passes: let the record arrive.
  ASSERT_EQ(
      RunCli(scratch, {"records", "push", "--record", record, "--database", database}).exitCode, 0);
  // Usually 1, but the station may record another pass before the kill takes effect, so the
  // expectation below uses the counted number.
  const int passes = RecordPasses({record}, jobId);
  const ChildResult refused =
      RunCli(scratch, {"records", "job-release", "--lease", lease, "--database", database});
  // The refusal must leave the lease as it was, since the same lease is released right after with
  // --yes.
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.err.find("could use its free slots a second time"), std::string::npos)
      << refused.err;
  const ChildResult released = RunCli(
      scratch, {"records", "job-release", "--lease", lease, "--database", database, "--yes"});
  EXPECT_EQ(released.exitCode, 0) << released.err;
  // After the release, granted less returned must equal the passes. With one pass, 3 of the 4
  // granted slots come back and the row reads "released 1".
  const auto rows = server->Query(dbname,
                                  "SELECT state || ' ' || (granted - returned) FROM "
                                  "job_leases WHERE lease_id = '" +
                                      lease + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], "released " + std::to_string(passes));
}

// A station alone: the counter file beside the record holds the quota, and
// a failed unit's slot goes to the next unit.
TEST_F(JobLineTest, FailedUnitGivesItsSlotBack) {
  // Leases of one slot out of a quota of two: if the failed unit kept its slot, only one pass
  // could follow. No database is started, as the quota is the station's own.
  const std::string job = MakeJob(2, 1, QuotaScope::Station);
  ASSERT_FALSE(job.empty());
  // The first unit refuses its identity and fails; the next two pass.
  StartSim("COM1", 3, {"--fault", "refuse-identity-at-handshake", "--fault-units", "1"});
  const std::string record = scratch.NewPath("record") + ".jsonl";
  CChild station;
  ASSERT_EQ(station.Start(kCliPath, StationArgs(job, "COM1", "alone", record),
                          scratch.NewPath("station")),
            0);
  // The station was given no --count, so its clean exit has to come from reaching the quota.
  const ChildResult end = station.Wait(kStationMs);
  EXPECT_EQ(end.exitCode, 0) << station.Err();
  EXPECT_NE(station.Err().find("quota of 2 reached"), std::string::npos) << station.Err();
  const std::vector<json> lines = JsonLines(ReadText(record));
  // One failure and two passes. The job id used below is taken from the failed unit's line, so
  // that line must name the same job as the passes.
  ASSERT_EQ(lines.size(), 3u) << ReadText(record);
  EXPECT_EQ(lines[0].value("result", ""), "fail");
  EXPECT_EQ(RecordPasses({record}, lines[0]["job"].value("job_id", "")), 2);
}

// The service's metrics follow the quota: all of it before the first unit,
// one fewer once a unit has passed.
TEST_F(JobLineTest, MetricsShowWhatTheQuotaLeaves) {
  const std::string job = MakeJob(3, 1, QuotaScope::Station);
  ASSERT_FALSE(job.empty());
  const uint16_t http = FreeLoopbackPort();
  ASSERT_NE(http, 0);
  const std::string record = scratch.NewPath("record") + ".jsonl";
  std::vector<std::string> args = StationArgs(job, "COM1", "metered", record);
  args.insert(args.end(), {"--metrics", "127.0.0.1:" + std::to_string(http)});
  CChild station;
  ASSERT_EQ(station.Start(kCliPath, args, scratch.NewPath("station")), 0);
  std::string last;
  // Polls the metrics page until the line appears whole. The newline on both sides keeps a value
  // of 3 from matching 30. `last` keeps the latest page for the failure message.
  const auto shows = [&](const std::string& line) {
    const auto deadline = Deadline(30'000);
    while (Clock::now() < deadline) {
      last = HttpGet(http, "/metrics").body;
      if (last.find("\n" + line + "\n") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // Must come before the simulator starts: with no unit on the port nothing can have used a slot,
  // so the full quota of 3 is due.
  EXPECT_TRUE(shows("qx4400_quota_remaining 3")) << last << station.Err();
  StartSim("COM1", 1);
  EXPECT_TRUE(shows("qx4400_quota_remaining 2")) << last << station.Err();
  // Two slots are still free and no --count was given, so the station has to be told to stop.
  station.Signal(SIGTERM);
  station.Wait(kStationMs);
  EXPECT_EQ(RecordPasses({record}, JsonLines(ReadText(record)).at(0)["job"].value("job_id", "")),
            1);
}

// Each refusal of a job on the station and on a one-shot program: exit 2,
// the job and the reason said, and the unit never asked a thing.
TEST_F(JobLineTest, EveryRefusalComesBeforeAnyPortOpens) {
  Job base = fixture.Settings();
  base.quotaScope = QuotaScope::Station;  // so that only the line case needs a database
  // Makes a job that differs from a good one by a single edit. Signed again, its signature matches
  // the edited text, so the refusal must come from the edited field. With `resign` false, the old
  // signature stays on the new text and the signature check itself has to refuse.
  const auto packed = [&](const std::string& name, const std::function<void(json&)>& edit,
                          bool resign = true) {
    JobFixture::Parts parts = fixture.GoodParts(base);
    json doc = json::parse(parts.json);
    edit(doc);
    // The same string is signed and packed, because the signature covers exact bytes: another
    // indent or a missing final newline would break it.
    const std::string text = doc.dump(2) + "\n";
    if (resign) parts.signature = SignMessage(fixture.jobKey.secret, text, "job");
    parts.json = text;
    return fixture.Pack(parts, name + ".qxjob");
  };
  const auto set = [](const char* key, json value) {
    // Key and value are captured by copy, since the returned function runs after this call has
    // ended.
    return [key, value](json& doc) { doc[key] = value; };
  };
  const std::string good = packed("good", [](json&) {});
  JobFixture::Parts otherBundle = fixture.GoodParts(base);
  // The extra zero bytes change the bundle's SHA-256 while job.json and its signature stay as they
  // were, so only the comparison of the two can notice.
  otherBundle.bundle = JobFixture::Read(fixture.bundle) + std::string(512, '\0');
  const std::string swapped = fixture.Pack(otherBundle, "swapped.qxjob");
  const struct {
    const char* name;
    std::string job;
    std::vector<std::string> extra;  // more options
    bool trustJobKey;
    const char* said;
  } cases[] = {
      {"untrusted signature", good, {}, false, "which is not trusted for jobs here"},
      {"changed after signing",
       packed("changed", set("lot", "L2027-009"), false),
       {},
       true,
       "job.json: "},
      {"another bundle inside",
       swapped,
       {},
       true,
       "its SHA-256 differs from the one job.json names"},
      {"expired",
       packed("expired", set("valid_until", "2020-01-01T00:00:00Z")),
       {},
       true,
       "the job expired at 2020-01-01T00:00:00Z"},
      {"station not listed",
       packed("listed", set("stations", json::array({"st-9"}))),
       {},
       true,
       "is not among the job's stations"},
      {"unknown format",
       packed("format", set("format", "qx4400-job/9")),
       {},
       true,
       "unknown format"},
      {"unknown product",
       packed("product", set("product", "QX9")),
       {},
       true,
       "for the product \"QX9\""},
      {"line quota without a database",
       packed("line", set("quota_scope", "line")),
       {},
       true,
       "--database is needed"},
      {"no operator",
       packed("operator", set("operator_required", true)),
       {},
       true,
       "requires an operator's name"},
      {"target fixed", good, {"--target", "atmega"}, true, "the job fixes --target"},
      {"address fixed", good, {"--address", "3"}, true, "the job fixes --address"},
      {"firmware fixed", good, {"--firmware", fixture.bundle}, true, "the job fixes --firmware"},
      {"query fixed", good, {"--query-first"}, true, "the job fixes --query-first"},
  };
  // A unit waits on COM1 throughout, so a command that opened the port before refusing would leave
  // a trace in the simulator's frame counts.
  CChild& sim = StartSim("COM1", 1);
  for (const auto& c : cases)
    for (const char* command : {"station", "program"}) {
      // Neither --database nor an operator is passed; the line quota and operator cases depend on
      // that.
      std::vector<std::string> args{command,
                                    "--job",
                                    c.job,
                                    "--port",
                                    "COM1",
                                    "--record",
                                    scratch.NewPath("record") + ".jsonl",
                                    "--station-name",
                                    "st-1",
                                    "--trusted-key",
                                    fixture.firmwareKey.publicFile};
      // Left out in the first case, where the job is sound and only the trust in its key is
      // lacking.
      if (c.trustJobKey) args.insert(args.end(), {"--job-key", fixture.jobKey.publicFile});
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      const ChildResult result = RunCli(scratch, args);
      EXPECT_EQ(result.exitCode, 2) << c.name << " " << command << ": " << result.err;
      EXPECT_NE(result.err.find(c.said), std::string::npos)
          << c.name << " " << command << ": " << result.err;
    }
  // A station's own count lives beside its record: none, no run.
  for (const char* command : {"station", "program"}) {
    // The same good job with its keys trusted but without --record: a station quota has nowhere to
    // keep its counter file.
    const ChildResult result =
        RunCli(scratch,
               {command, "--job", good, "--port", "COM1", "--station-name", "st-1", "--trusted-key",
                fixture.firmwareKey.publicFile, "--job-key", fixture.jobKey.publicFile});
    EXPECT_EQ(result.exitCode, 2) << command << ": " << result.err;
    EXPECT_NE(result.err.find("--record is"), std::string::npos) << command << ": " << result.err;
  }
  sim.Signal(SIGTERM);
  sim.Wait(kSimStopMs);
  const json summary = json::parse(ReadText(dumps[0] + "/summary.json"), nullptr, false);
  ASSERT_TRUE(summary.is_object());
  // The default of -1 keeps a summary without this count from passing as zero searches.
  EXPECT_EQ(summary["frames"].value("search", -1), 0) << "no refused command spoke to the unit";
  sims.clear();
}

}  // namespace
