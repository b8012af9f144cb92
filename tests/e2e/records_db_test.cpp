// The central store against a real PostgreSQL server started for the tests:
// stations in two processes, a database that is away at the start, one that
// goes away in the middle, a station killed between its local write and the
// insert. Each time every unit is in the table exactly once and the outbox
// and the table agree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "PgServer.h"
#include "records/UnitRecord.h"

namespace {

using ::testing::HasSubstr;
using namespace e2e;
using nlohmann::json;

// Bounds for waiting, not timing checks.
constexpr int kStationMs = 120'000;
constexpr int kUnitMs = 60'000;

class RecordsDbTest : public PgSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.Ok());
    ASSERT_TRUE(server->Ok()) << server->Error();
    ASSERT_TRUE(server->Start()) << ReadText(server->Dir() + "/server.log");
    static int databases = 0;
    database = server->NewDatabase("units" + std::to_string(++databases));
    const ChildResult init = RunCli(scratch, {"records", "init-db", "--database", database});
    ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
  }

  // A simulated unit on `port`, plugged in `runs` times in turn.
  void StartSim(const std::string& port, int runs) {
    auto sim = std::make_unique<CChild>();
    ASSERT_EQ(sim->Start(kSimPath,
                         {"--link", scratch.PortLink(port), "--dump", scratch.NewPath("dump"),
                          "--finish-ms", "100", "--replug-after-run", "300", "--runs",
                          std::to_string(runs)},
                         scratch.NewPath("sim-" + port)),
              0);
    ASSERT_TRUE(sim->WaitForOutput("\n", kSimStartMs, false)) << sim->Err();
    sims.push_back(std::move(sim));
  }

  void StartStation(CChild& station, const std::string& port, const std::string& record) {
    ASSERT_EQ(station.Start(kCliPath,
                            {"station", "--port", port, "--record", record, "--target", "dsp",
                             "--database", database},
                            scratch.NewPath("station")),
              0);
  }

  std::vector<std::string> TableIds() const {
    return server->Query(PgServer::Dbname(database), "SELECT unit_id::text FROM units ORDER BY 1");
  }

  // Unit ids of the record lines of the given files, sorted.
  static std::vector<std::string> OutboxIds(const std::vector<std::string>& records) {
    std::vector<std::string> ids;
    for (const std::string& record : records)
      for (const json& line : JsonLines(ReadText(record)))
        ids.push_back(line.is_object() ? line.value("unit_id", "?") : "(not a record)");
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  // Waits until the table holds `count` units.
  bool TableHolds(size_t count) const {
    const auto deadline = Deadline(kUnitMs);
    while (Clock::now() < deadline) {
      if (TableIds().size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  // Every unit of the outboxes in the table once, and nothing else there.
  void ExpectAgree(const std::vector<std::string>& records, size_t units) {
    const std::vector<std::string> outbox = OutboxIds(records);
    EXPECT_EQ(outbox.size(), units);
    EXPECT_EQ(std::set<std::string>(outbox.begin(), outbox.end()).size(), outbox.size());
    EXPECT_EQ(TableIds(), outbox);
  }

  // The station's units reach the table, it says nothing waits, and it stops.
  void ArriveAndStop(CChild& station, const std::string& record, size_t units) {
    ASSERT_TRUE(TableHolds(units)) << station.Err();
    EXPECT_TRUE(station.WaitForOutput("station: 0 records waiting for the database", kUnitMs))
        << station.Err();
    station.Signal(SIGTERM);
    station.Wait(kStationMs);
    ExpectAgree({record}, units);
  }

  CScratch scratch;
  std::string database;
  std::vector<std::unique_ptr<CChild>> sims;
};

// A record file pushed twice, and again after its place was lost (a kill
// after the insert, before the place was kept): each unit once.
TEST_F(RecordsDbTest, PushSendsEachUnitOnceHoweverOftenItRuns) {
  const std::string record = scratch.Path() + "/units.csv";  // CSV goes the same way
  for (int i = 0; i < 3; ++i) {
    UnitRecord r;
    r.unitId = NewUnitId();
    r.seq = i + 1;
    r.time = "2026-12-16T10:0" + std::to_string(i) + ":00Z";
    r.port = "COM1";
    r.station = "line-1";
    r.passed = i != 1;
    r.reason = r.passed ? "" : "No device found.";
    ASSERT_EQ(AppendRecord(record, r).error, 0);
  }
  const std::vector<std::string> push = {"records", "push",       "--record",
                                         record,    "--database", database};
  for (int round = 0; round < 3; ++round) {
    if (round == 2) std::filesystem::remove(record + ".sent");
    const ChildResult pushed = RunCli(scratch, push);
    EXPECT_EQ(pushed.exitCode, 0) << pushed.out << pushed.err;
  }
  EXPECT_EQ(server->Query(PgServer::Dbname(database), "SELECT count(*) FROM units"),
            std::vector<std::string>{"3"});
  EXPECT_EQ(server->Query(PgServer::Dbname(database), "SELECT failed FROM yield_by_station"),
            std::vector<std::string>{"1"});

  const ChildResult summary =
      RunCli(scratch, {"records", "summary", "--database", database, "--json"});
  ASSERT_EQ(summary.exitCode, 0) << summary.err;
  const json figures = json::parse(summary.out, nullptr, false);
  EXPECT_EQ(figures["units"], 3) << summary.out;
  EXPECT_EQ(figures["failed"], 1);
  EXPECT_EQ(figures["by_reason"], (json{{"No device found.", 1}}));
}

std::string Line(const std::string& id, const std::string& station, const std::string& result,
                 const std::string& time = "2026-12-16T10:00:00Z") {
  return json{{"unit_id", id}, {"time", time}, {"station", station}, {"result", result}}.dump() +
         "\n";
}

constexpr const char* kIdA = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
constexpr const char* kIdB = "7a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
constexpr const char* kIdC = "8b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e";

// One good line and two that are not: "1 sent", both named by line, exit 1,
// tried again on the next push, moved aside by --skip-refused.
TEST_F(RecordsDbTest, RefusedLinesAreNamedKeptAndMovedAsideOnRequest) {
  const std::string record = scratch.Path() + "/units.jsonl";
  std::ofstream(record) << "not json at all\n"
                        << Line(kIdA, "line-1", "pass")
                        << R"({"unit_id":"not-a-uuid","time":"2026-12-16T10:00:00Z"})"
                        << "\n";
  const std::vector<std::string> push = {"records", "push",       "--record",
                                         record,    "--database", database};
  const ChildResult first = RunCli(scratch, push);
  EXPECT_EQ(first.exitCode, 1) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr(record + ": 1 sent\n"));
  EXPECT_THAT(first.err, HasSubstr(record + ": line 1 refused: not a record"));
  EXPECT_THAT(first.err, HasSubstr(record + ": line 3 refused: "));
  EXPECT_THAT(first.err, HasSubstr("uuid"));
  // The place stays before line 1; what waits is the two refused lines.
  EXPECT_THAT(first.err, HasSubstr("2 records waiting for the database"));

  const ChildResult again = RunCli(scratch, push);
  EXPECT_EQ(again.exitCode, 1) << again.err;
  EXPECT_THAT(again.out, HasSubstr(record + ": 0 sent\n"));
  EXPECT_THAT(again.out, HasSubstr(record + ": 1 already in the database"));
  EXPECT_THAT(again.err, HasSubstr("line 1 refused"));

  std::ofstream(record, std::ios::app) << Line(kIdB, "line-1", "fail");
  std::vector<std::string> skip = push;
  skip.push_back("--skip-refused");
  const ChildResult skipped = RunCli(scratch, skip);
  EXPECT_EQ(skipped.exitCode, 0) << skipped.err;
  EXPECT_THAT(skipped.out, HasSubstr(record + ": 1 sent\n"));
  EXPECT_THAT(skipped.err, HasSubstr("line 3 refused"));
  EXPECT_THAT(skipped.err, HasSubstr("2 lines moved to " + record + ".refused"));
  EXPECT_EQ(ReadText(record + ".refused"),
            "not json at all\n"
            R"({"unit_id":"not-a-uuid","time":"2026-12-16T10:00:00Z"})"
            "\n");
  const ChildResult after = RunCli(scratch, push);
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(after.err, "");
  EXPECT_EQ(server->Query(PgServer::Dbname(database), "SELECT count(*) FROM units"),
            std::vector<std::string>{"2"});
}

// The station names a refused line too, and keeps it waiting, while the
// units after it arrive.
TEST_F(RecordsDbTest, AStationNamesARefusedLineAndSendsTheUnitsAfterIt) {
  const std::string record = scratch.Path() + "/units.jsonl";
  std::ofstream(record) << "not json at all\n";
  StartSim("COM1", 1);
  CChild station;
  StartStation(station, "COM1", record);
  ASSERT_TRUE(TableHolds(1)) << station.Err();
  EXPECT_TRUE(station.WaitForOutput(record + ": line 1 refused: not a record", kUnitMs))
      << station.Err();
  EXPECT_TRUE(station.WaitForOutput("station: 1 records waiting for the database", kUnitMs))
      << station.Err();
  station.Signal(SIGTERM);
  station.Wait(kStationMs);
  EXPECT_EQ(TableIds().size(), 1u);
}

// A FILE.sent that is a link to another file: the push refuses it, names
// it, and the other file stays as it was.
TEST_F(RecordsDbTest, AStateFileThatIsALinkIsRefused) {
  const std::string record = scratch.Path() + "/units.jsonl";
  const std::string target = scratch.Path() + "/precious.txt";
  std::ofstream(record) << Line(kIdA, "line-1", "pass");
  std::ofstream(target) << "keep me\n";
  std::filesystem::create_symlink(target, record + ".sent");
  const ChildResult pushed =
      RunCli(scratch, {"records", "push", "--record", record, "--database", database});
  EXPECT_EQ(pushed.exitCode, 1);
  EXPECT_THAT(pushed.err, HasSubstr(record + ".sent: a symbolic link, refused"));
  EXPECT_EQ(ReadText(target), "keep me\n");
  EXPECT_TRUE(TableIds().empty());
}

// A unit_id stored with other content is a conflict: both versions named,
// exit 1, the stored one kept, the line kept for the next push.
TEST_F(RecordsDbTest, AConflictIsNamedWithBothVersionsAndNeverDropped) {
  const std::string first = scratch.Path() + "/first.jsonl";
  const std::string second = scratch.Path() + "/second.jsonl";
  std::ofstream(first) << Line(kIdA, "line-1", "pass", "2026-12-16T10:00:00Z");
  std::ofstream(second) << Line(kIdA, "line-2", "fail", "2026-12-16T11:30:00Z")
                        << Line(kIdB, "line-2", "pass");
  ASSERT_EQ(
      RunCli(scratch, {"records", "push", "--record", first, "--database", database}).exitCode, 0);
  for (int round = 0; round < 2; ++round) {
    const ChildResult pushed =
        RunCli(scratch, {"records", "push", "--record", second, "--database", database});
    EXPECT_EQ(pushed.exitCode, 1) << pushed.err;
    EXPECT_THAT(pushed.err, HasSubstr(second + ": line 1 conflicts with the database: "));
    for (const char* part : {"line-1", "line-2", "pass", "fail"})
      EXPECT_THAT(pushed.err, HasSubstr(part)) << pushed.err;
  }
  EXPECT_EQ(
      server->Query(
          PgServer::Dbname(database),
          std::string("SELECT station || ' ' || result FROM units WHERE unit_id = '") + kIdA + "'"),
      std::vector<std::string>{"line-1 pass"});
  EXPECT_EQ(TableIds().size(), 2u);
}

// The database cannot take records at all (a role that may insert but not
// select, a database without the schema): nothing moves past, the count and
// the error say so, and everything arrives once it is put right.
TEST_F(RecordsDbTest, RecordsWaitUntilTheDatabaseCanTakeThem) {
  const struct {
    const char* what;
    std::string expected;  // in the error
  } cases[] = {
      {"a role without SELECT", "permission denied"},
      {"no schema", "does not exist"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "waiting" + std::to_string(++round);
    std::string target = server->NewDatabase(name);
    std::string fix;
    if (round == 1) {
      ASSERT_EQ(RunCli(scratch, {"records", "init-db", "--database", target}).exitCode, 0);
      const std::string role = "insert_only_" + name;
      server->Query(name, "CREATE ROLE " + role + " LOGIN");
      server->Query(name, "GRANT INSERT ON units TO " + role);
      fix = "GRANT SELECT ON units TO " + role;
      target += " user=" + role;
    }
    const std::string record = scratch.Path() + "/" + name + ".jsonl";
    std::ofstream(record) << Line(kIdA, "line-1", "pass") << Line(kIdB, "line-1", "fail")
                          << Line(kIdC, "line-1", "pass");
    const std::vector<std::string> push = {"records", "push",       "--record",
                                           record,    "--database", target};
    for (int tries = 0; tries < 2; ++tries) {
      const ChildResult refused = RunCli(scratch, push);
      EXPECT_EQ(refused.exitCode, 1) << refused.err;
      EXPECT_THAT(refused.out, HasSubstr(": 0 sent"));
      EXPECT_THAT(refused.err, HasSubstr(c.expected));
      EXPECT_THAT(refused.err, HasSubstr("3 records waiting for the database"));
      EXPECT_THAT(refused.err, ::testing::Not(HasSubstr("refused: ")));
    }
    if (round == 1)
      server->Query(name, fix);
    else
      ASSERT_EQ(RunCli(scratch, {"records", "init-db", "--database", target}).exitCode, 0);
    const ChildResult pushed = RunCli(scratch, push);
    EXPECT_EQ(pushed.exitCode, 0) << pushed.err;
    EXPECT_THAT(pushed.out, HasSubstr(": 3 sent"));
    EXPECT_EQ(server->Query(name, "SELECT count(*) FROM units"), std::vector<std::string>{"3"});
  }
}

// A station whose database has no schema yet: the unit waits, the station
// says why and never "0 waiting", and the record arrives soon after init-db
// (the pause between tries is short).
TEST_F(RecordsDbTest, AStationsRecordsWaitForTheSchemaAndThenArrive) {
  database = server->NewDatabase("station_no_schema");
  const std::string record = scratch.Path() + "/units.jsonl";
  StartSim("COM1", 1);
  CChild station;
  StartStation(station, "COM1", record);
  ASSERT_TRUE(station.WaitForOutput("COM1: PASS", kUnitMs, false)) << station.Err();
  ASSERT_TRUE(station.WaitForOutput("1 records waiting for the database; ", kUnitMs))
      << station.Err();
  ASSERT_TRUE(station.WaitForOutput("does not exist", kUnitMs)) << station.Err();
  EXPECT_THAT(station.Err(), ::testing::Not(HasSubstr("0 records waiting")));
  EXPECT_THAT(station.Err(), ::testing::Not(HasSubstr("refused")));
  ASSERT_EQ(RunCli(scratch, {"records", "init-db", "--database", database}).exitCode, 0);
  ArriveAndStop(station, record, 1);
}

// The file under the place changed: replaced in place (same inode, other
// lines), or the place kept by an older loader now inside a line. The push
// says so once and sends it all again; an older place at a line end is
// taken as it is.
TEST_F(RecordsDbTest, AFileChangedUnderThePlaceIsSentAgainFromTheStart) {
  const std::string record = scratch.Path() + "/units.jsonl";
  const std::vector<std::string> push = {"records", "push",       "--record",
                                         record,    "--database", database};
  const std::string a = Line(kIdA, "line-1", "pass");
  std::ofstream(record) << a << Line(kIdB, "line-1", "pass");
  ASSERT_EQ(RunCli(scratch, push).exitCode, 0);
  {
    std::ofstream rewrite(record, std::ios::trunc);  // the same inode
    rewrite << Line(kIdC, "line-1", "fail") << a;
  }
  const ChildResult replaced = RunCli(scratch, push);
  EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_THAT(replaced.err,
              HasSubstr(record + ": the record file changed under the sender's place; sending it "
                                 "again from the start"));
  EXPECT_THAT(replaced.out, HasSubstr(": 1 sent"));
  EXPECT_THAT(replaced.out, HasSubstr(": 1 already in the database"));
  const ChildResult quiet = RunCli(scratch, push);
  EXPECT_EQ(quiet.err, "");  // said once
  EXPECT_EQ(TableIds().size(), 3u);

  struct stat st {};
  ASSERT_EQ(stat(record.c_str(), &st), 0);
  const auto oldPlace = [&](size_t offset) {
    char text[64];
    std::snprintf(text, sizeof text, "%020zu %020llu\n", offset,
                  static_cast<unsigned long long>(st.st_ino));
    std::ofstream(record + ".sent", std::ios::trunc) << text;
  };
  std::ofstream(record, std::ios::app) << Line(NewUnitId(), "line-1", "pass");
  oldPlace(a.size() * 2);  // both first lines sent by an older loader
  const ChildResult upgraded = RunCli(scratch, push);
  EXPECT_EQ(upgraded.err, "");
  EXPECT_THAT(upgraded.out, HasSubstr(": 1 sent\n"));
  EXPECT_THAT(upgraded.out, ::testing::Not(HasSubstr("already")));
  oldPlace(5);
  const ChildResult inside = RunCli(scratch, push);
  EXPECT_THAT(inside.err, HasSubstr("changed under the sender's place"));
  EXPECT_THAT(inside.out, HasSubstr(": 3 already in the database"));
  EXPECT_EQ(TableIds().size(), 4u);
}

// The file's summary and the database's agree on the same units, a repeated
// unit_id counted once (the first wins, as in the table).
TEST_F(RecordsDbTest, TheFilesSummaryAndTheDatabasesAgree) {
  const std::string record = scratch.Path() + "/units.jsonl";
  std::ofstream(record) << Line(kIdA, "line-1", "pass") << Line(kIdA, "line-1", "fail")
                        << Line(kIdB, "line-1", "fail") << Line(kIdB, "line-1", "fail");
  const ChildResult pushed =
      RunCli(scratch, {"records", "push", "--record", record, "--database", database});
  EXPECT_EQ(pushed.exitCode, 1);  // the second kIdA is a conflict
  const ChildResult fromFile =
      RunCli(scratch, {"records", "summary", "--record", record, "--json"});
  const ChildResult fromDatabase =
      RunCli(scratch, {"records", "summary", "--database", database, "--json"});
  ASSERT_EQ(fromFile.exitCode, 0) << fromFile.err;
  ASSERT_EQ(fromDatabase.exitCode, 0) << fromDatabase.err;
  const json file = json::parse(fromFile.out, nullptr, false);
  EXPECT_EQ(file["units"], 2) << fromFile.out;
  EXPECT_EQ(file["passed"], 1);
  for (const char* key : {"units", "passed", "failed", "by_reason", "by_port"})
    EXPECT_EQ(file[key], json::parse(fromDatabase.out, nullptr, false)[key]) << key;
}

// A one-shot run whose database is away programs, records locally, keeps its
// exit code and says what waits; a push sends it later.
TEST_F(RecordsDbTest, ProgramWithTheDatabaseAwayRecordsLocally) {
  StartSim("COM1", 1);
  server->Stop();
  const std::string record = scratch.Path() + "/units.jsonl";
  const ChildResult run = RunCli(scratch, {"program", "--port", "COM1", "--target", "dsp",
                                           "--record", record, "--database", database});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("1 records waiting for the database"));
  EXPECT_THAT(run.err, HasSubstr("records push --record " + record));
  ASSERT_TRUE(server->Start());
  const ChildResult pushed =
      RunCli(scratch, {"records", "push", "--record", record, "--database", database});
  EXPECT_EQ(pushed.exitCode, 0) << pushed.err;
  ExpectAgree({record}, 1);
}

TEST_F(RecordsDbTest, TwoStationsInTwoProcessesIntoOneDatabase) {
  StartSim("COM1", 2);
  StartSim("COM2", 2);
  std::filesystem::create_directories(scratch.Path() + "/a");
  std::filesystem::create_directories(scratch.Path() + "/b");
  const std::string recordA = scratch.Path() + "/a/units.jsonl";
  const std::string recordB = scratch.Path() + "/b/units.jsonl";
  CChild a, b;
  StartStation(a, "COM1", recordA);
  StartStation(b, "COM2", recordB);
  ASSERT_TRUE(TableHolds(4)) << a.Err() << b.Err();
  a.Signal(SIGTERM);
  b.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(kStationMs).signal, 0);
  EXPECT_EQ(b.Wait(kStationMs).signal, 0);
  ExpectAgree({recordA, recordB}, 4);
  // Each station counts its own units from 1; every unit had its pages
  // answered, so its turnaround was measured (a pseudo-terminal has no adapter).
  for (const std::string& record : {recordA, recordB}) {
    std::vector<int> seqs;
    for (const json& line : JsonLines(ReadText(record))) {
      seqs.push_back(line["seq"]);
      const json& link = line["link"];
      EXPECT_TRUE(link["adapter"].is_null()) << link;
      ASSERT_TRUE(link["turnaround_ms"]["median"].is_number()) << link;
      EXPECT_GE(link["turnaround_ms"]["p99"], link["turnaround_ms"]["median"]) << link;
      EXPECT_EQ(link["resends"], line["resends"]);
    }
    EXPECT_EQ(seqs, (std::vector<int>{1, 2})) << record;
  }
}

// The database is away when the station starts, or goes away in the middle;
// the units wait in the outbox and arrive once it is back.
TEST_F(RecordsDbTest, DatabaseAwayAtTheStartOrInTheMiddle) {
  for (bool atStart : {true, false}) {
    SCOPED_TRACE(atStart ? "away at the start" : "away in the middle");
    const std::string port = atStart ? "COM1" : "COM2";
    const std::string record = scratch.NewPath("units") + ".jsonl";
    database = server->NewDatabase(std::string("away_") + (atStart ? "start" : "middle"));
    ASSERT_EQ(RunCli(scratch, {"records", "init-db", "--database", database}).exitCode, 0);
    StartSim(port, 2);
    if (atStart) server->Stop();
    CChild station;
    StartStation(station, port, record);
    if (!atStart) {
      ASSERT_TRUE(TableHolds(1)) << station.Err();
      server->Stop();
    }
    ASSERT_TRUE(station.WaitForOutput(port + ": PASS", kUnitMs, false, 2)) << station.Err();
    ASSERT_TRUE(station.WaitForOutput("records waiting for the database; ", kUnitMs))
        << station.Err();
    EXPECT_LT(TableIds().size(), 2u);
    ASSERT_TRUE(server->Start());
    ArriveAndStop(station, record, 2);
  }
}

// Killed between the local write and the insert (the database is away, so
// the insert cannot have happened), then started again: the unit arrives once.
TEST_F(RecordsDbTest, StationKilledBeforeTheInsertSendsOnRestart) {
  const std::string record = scratch.Path() + "/units.jsonl";
  StartSim("COM1", 1);
  server->Stop();
  {
    CChild station;
    StartStation(station, "COM1", record);
    ASSERT_TRUE(station.WaitForOutput("COM1: PASS", kUnitMs, false)) << station.Err();
    station.Signal(SIGKILL);
    EXPECT_EQ(station.Wait(kStationMs).signal, SIGKILL);
  }
  ASSERT_TRUE(server->Start());
  StartSim("COM2", 1);
  CChild again;
  StartStation(again, "COM2", record);
  ASSERT_TRUE(TableHolds(2)) << again.Err();
  again.Signal(SIGTERM);
  again.Wait(kStationMs);
  ExpectAgree({record}, 2);
  std::vector<int> seqs;
  for (const json& line : JsonLines(ReadText(record))) seqs.push_back(line["seq"]);
  EXPECT_EQ(seqs, (std::vector<int>{1, 2}));  // the count goes on after the restart
}

}  // namespace

namespace {

// With the table locked from another session: each command ends at the
// database's limit (a one-shot program with its unit's exit code), or at
// once on a signal with that signal's code; the local record is whole.
TEST_F(RecordsDbTest, ALockedTableHoldsNeitherTheLineNorASignal) {
  PgSession lock(database, "BEGIN; LOCK TABLE units IN ACCESS EXCLUSIVE MODE");
  ASSERT_TRUE(lock.Ok());
  const std::string pushRecord = scratch.Path() + "/push.jsonl";
  std::ofstream(pushRecord)
      << R"({"unit_id":"00000000-0000-4000-8000-0000000000aa","time":"2026-12-16T08:00:00Z","result":"pass"})"
      << "\n";
  const auto waitsForTheLock = [&] {
    const auto deadline = Deadline(kUnitMs);
    while (Clock::now() < deadline) {
      if (server->Query("postgres",
                        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type "
                        "= 'Lock' AND datname = '" +
                            PgServer::Dbname(database) + "'") == std::vector<std::string>{"1"})
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  const auto wholeRecords = [](const std::string& path) {
    size_t units = 0;
    for (const json& line : JsonLines(ReadText(path))) units += line.is_object() ? 1 : 0;
    return units == TextLines(ReadText(path)).size() ? units : 0;
  };
  {
    SCOPED_TRACE("the limit");
    ScopedEnv limit("QX4400_DB_TIMEOUT_MS", "300");
    StartSim("COM1", 1);
    const std::string record = scratch.Path() + "/program.jsonl";
    const ChildResult program = RunCli(scratch, {"program", "--port", "COM1", "--target", "dsp",
                                                 "--record", record, "--database", database});
    EXPECT_EQ(program.exitCode, 0) << program.err;
    EXPECT_THAT(program.err, HasSubstr("1 records waiting for the database; qx4400-cli records "
                                       "push --record " +
                                       record));
    EXPECT_EQ(wholeRecords(record), 1u);

    const ChildResult push =
        RunCli(scratch, {"records", "push", "--record", pushRecord, "--database", database});
    EXPECT_EQ(push.exitCode, 1) << push.err;
    EXPECT_THAT(push.err, HasSubstr("1 records waiting for the database"));

    StartSim("COM2", 1);
    const std::string stationRecord = scratch.Path() + "/station.jsonl";
    const ChildResult station =
        RunCli(scratch, {"station", "--port", "COM2", "--count", "1", "--target", "dsp", "--record",
                         stationRecord, "--database", database});
    EXPECT_FALSE(station.timedOut);
    EXPECT_EQ(station.exitCode, 0) << station.err;
    EXPECT_THAT(station.err, HasSubstr("station: 1 records waiting for the database"));
    EXPECT_EQ(wholeRecords(stationRecord), 1u);
  }
  ScopedEnv limit("QX4400_DB_TIMEOUT_MS", "600000");  // only a signal ends them now
  const struct {
    const char* command;
    const char* port;  // a unit's, none for records push
    int signo;
  } cases[] = {{"program", "COM3", SIGINT}, {"station", "COM4", SIGHUP},
               {"window", "COM5", SIGTERM}, {"push", "", SIGINT},
               {"push", "", SIGTERM},       {"push", "", SIGHUP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + std::to_string(c.signo));
    std::vector<std::string> args = {"records",  "push",       "--record",
                                     pushRecord, "--database", database};
    const std::string record = scratch.NewPath("signalled") + ".jsonl";
    if (c.port[0] != '\0') {
      StartSim(c.port, 1);
      args = {c.command,  "--port", c.port,       "--target", "dsp",
              "--record", record,   "--database", database};
      if (std::string(c.command) == "station") args.insert(args.end(), {"--count", "1"});
    }
    const bool window = std::string(c.command) == "window";
    if (window) args = {"--port", c.port, "--record", record, "--database", database, "--arm"};
    CChild child;
    ASSERT_EQ(child.Start(window ? QX_STATION_PATH : kCliPath, args, scratch.NewPath("signalled")),
              0);
    ASSERT_TRUE(waitsForTheLock()) << child.Err();
    child.Signal(c.signo);
    const ChildResult ended = child.Wait(kUnitMs);
    EXPECT_FALSE(ended.timedOut);
    EXPECT_EQ(ended.exitCode, 128 + c.signo) << ended.err;
    if (c.port[0] != '\0') {
      EXPECT_EQ(wholeRecords(record), 1u) << ended.err;
    }
  }
  EXPECT_EQ(wholeRecords(pushRecord), 1u);
  // Each waiting statement was cancelled, not left to wait for the lock.
  EXPECT_EQ(
      server->Query(PgServer::Dbname(database), "SELECT count(*) FROM pg_locks WHERE NOT granted"),
      std::vector<std::string>{"0"});
}

}  // namespace

namespace {

// A station whose login lacks a right says which at its first try, and its
// unit waits; once granted, it arrives.
TEST_F(RecordsDbTest, AStationWithoutARightSaysWhich) {
  server->Query(PgServer::Dbname(database),
                "CREATE ROLE halfway LOGIN; GRANT INSERT ON units TO halfway");
  StartSim("COM1", 1);
  const std::string record = scratch.Path() + "/units.jsonl";
  const ChildResult station =
      RunCli(scratch, {"station", "--port", "COM1", "--count", "1", "--target", "dsp", "--record",
                       record, "--database", database + " user=halfway"});
  EXPECT_EQ(station.exitCode, 0) << station.err;
  EXPECT_THAT(station.err, HasSubstr("permission denied for table units"));
  EXPECT_THAT(station.err, HasSubstr("station: 1 records waiting for the database"));
  EXPECT_TRUE(TableIds().empty());
  server->Query(PgServer::Dbname(database), "GRANT qx4400_station TO halfway");
  const ChildResult push = RunCli(
      scratch, {"records", "push", "--record", record, "--database", database + " user=halfway"});
  EXPECT_EQ(push.exitCode, 0) << push.err;
  ExpectAgree({record}, 1);
}

}  // namespace
