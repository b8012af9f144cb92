// The database layer against a real PostgreSQL started for the test: each
// record's fate in one insert, the errors that are not about a record, a
// locked table against the time limit and the stop descriptor, and the two
// roles' rights.
#include "records/Database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "PgServer.h"

namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;
using Kind = InsertVerdict::Kind;

// Exercises the database layer with batches of records, with failures that concern the whole call,
// and under logins with different rights. Each test gets an empty database and calls InitSchema
// when it needs the tables, then opens its own Database objects and inserts what Record builds.
// Results are checked twice: in the returned outcome, which holds either an error and no verdicts
// or one verdict for each record, and in the table itself through Rows. InsertRecords takes
// pointers, so the records must outlive the call.
ordered_json Record(const std::string& id, const std::string& result,
                    const std::string& time = "2026-12-16T08:00:00Z") {
  return ordered_json{{"unit_id", id},      {"seq", 1},       {"time", time},
                      {"station", "line1"}, {"port", "COM1"}, {"result", result}};
}

// Leaves the schema out of SetUp because one test needs a store where it was never applied.
class DatabaseTest : public PgSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server->Ok()) << server->Error();
    ASSERT_TRUE(server->Start()) << server->Error();
    // Static, as each test has its own fixture object; the databases are named db1, db2 and so on.
    static int databases = 0;
    name = "db" + std::to_string(++databases);
    conninfo = server->NewDatabase(name);
  }

  void InitSchema() {
    Database database(conninfo);
    ASSERT_EQ(database.Connect(), "");
    ASSERT_EQ(database.Exec(SchemaSql()), "");
    ASSERT_EQ(database.Exec(RolesSql()), "");
  }

  // Asks the server helper and not the class under test, so a wrong verdict cannot hide what was
  // really stored.
  std::vector<std::string> Rows(const std::string& sql) const { return server->Query(name, sql); }

  std::string name;
  std::string conninfo;
};

constexpr const char* kA = "00000000-0000-4000-8000-00000000000a";
constexpr const char* kB = "00000000-0000-4000-8000-00000000000b";
constexpr const char* kC = "00000000-0000-4000-8000-00000000000c";

TEST_F(DatabaseTest, EachRecordHasItsOwnFateInOneInsert) {
  InitSchema();
  Database database(conninfo);
  ASSERT_EQ(database.Connect(), "");
  const ordered_json first = Record(kA, "pass");
  // Stored in a call of its own, so the cases below meet kA as a row from an earlier batch.
  ASSERT_EQ(database.InsertRecords({&first}).verdicts.size(), 1u);

  ordered_json noTime = Record(kC, "pass");
  noTime.erase("time");
  const struct {
    ordered_json record;
    Kind kind;
    // Matched as a substring; an empty one matches any reason.
    const char* reason;  // a piece of the reason
  } cases[] = {
      {Record(kB, "pass"), Kind::Stored, ""},
      {Record(kB, "pass"), Kind::AlreadyThere, ""},  // the same batch's own earlier line
      {Record(kA, "pass"), Kind::AlreadyThere, ""},
      {Record(kA, "fail", "2026-12-16T09:00:00Z"), Kind::Conflict,
       "is stored from station line1 at 2026-12-16T08:00:00Z, pass; this record says station "
       "line1 at 2026-12-16T09:00:00Z, fail"},
      {Record(kC, "pass", "not a time"), Kind::Refused, "invalid input syntax"},  // class 22
      {noTime, Kind::Refused, "null value in column \"time\""},                   // class 23
      {Record("not-a-uuid", "pass"), Kind::Refused, "uuid"},
      {Record(kC, "pass"), Kind::Stored, ""},  // after the refusals, the batch goes on
  };
  std::vector<const ordered_json*> records;
  for (const auto& c : cases) records.push_back(&c.record);
  // PostgreSQL ends a transaction at its first error unless the statement is isolated, so a
  // refused record must be kept apart from the others for the last kC to be stored. Verdicts come
  // in the order of the records, which lets index i match them to the cases.
  const InsertOutcome outcome = database.InsertRecords(records);
  ASSERT_EQ(outcome.error, "");
  ASSERT_EQ(outcome.verdicts.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const InsertVerdict& verdict = outcome.verdicts[i];
    EXPECT_EQ(verdict.kind, cases[i].kind) << i << ": " << verdict.reason;
    EXPECT_THAT(verdict.reason, HasSubstr(cases[i].reason)) << i;
    // Database error texts can run over several lines; a reason must stay on one.
    EXPECT_EQ(verdict.reason.find('\n'), std::string::npos) << i;
  }
  // A conflict hands back the row already in the store, here the earlier pass and not the refused
  // fail.
  EXPECT_EQ(outcome.verdicts[3].stored.value("result", ""), "pass");
  // Nine records were sent in all and three rows remain; kA still has its first result.
  EXPECT_EQ(Rows("SELECT unit_id::text || ' ' || result FROM units ORDER BY 1"),
            (std::vector<std::string>{std::string(kA) + " pass", std::string(kB) + " pass",
                                      std::string(kC) + " pass"}));
}

// Errors about the database, not a record: nothing stored, the text says why.
TEST_F(DatabaseTest, AnErrorNotAboutARecordStoresNothing) {
  const ordered_json record = Record(kA, "pass");
  {
    Database database(conninfo);  // init-db never ran
    ASSERT_EQ(database.Connect(), "");
    const InsertOutcome outcome = database.InsertRecords({&record});
    EXPECT_THAT(outcome.error, HasSubstr("relation \"units\" does not exist"));
    EXPECT_TRUE(outcome.verdicts.empty());
  }
  InitSchema();
  // A login given INSERT but not SELECT: the conflict check needs both.
  Rows("CREATE ROLE halfway LOGIN; GRANT INSERT ON units TO halfway");
  const ordered_json stored = Record(kB, "pass");
  Database halfway(conninfo + " user=halfway");
  ASSERT_EQ(halfway.Connect(), "");
  // Both records are well formed, so the only thing wrong is the login's rights, and that must end
  // the call with no verdicts instead of refusing each record.
  const InsertOutcome outcome = halfway.InsertRecords({&stored, &record});
  EXPECT_THAT(outcome.error, HasSubstr("permission denied for table units"));
  EXPECT_TRUE(outcome.verdicts.empty());
  EXPECT_EQ(Rows("SELECT count(*) FROM units"), std::vector<std::string>{"0"});
}

TEST_F(DatabaseTest, ALockedTableEndsAtTheLimitOrTheStop) {
  InitSchema();
  const ordered_json record = Record(kA, "pass");
  // Holds the strongest table lock in an open transaction, which blocks even reads. It must stay
  // in scope for the whole test, or the inserts would simply go through.
  PgSession lock(conninfo, "BEGIN; LOCK TABLE units IN ACCESS EXCLUSIVE MODE");
  ASSERT_TRUE(lock.Ok());
  {
    Database database(conninfo);
    database.SetTimeLimit(std::chrono::milliseconds(200));
    ASSERT_EQ(database.Connect(), "");
    const InsertOutcome outcome = database.InsertRecords({&record});
    // The limit shows up as the server's own statement timeout and is an error of the call, not a
    // verdict on the record.
    EXPECT_THAT(outcome.error, HasSubstr("statement timeout"));
    EXPECT_TRUE(outcome.verdicts.empty());
  }
  // Woken by the stop descriptor in the middle of the wait, the limit far off.
  const int stop = eventfd(0, EFD_CLOEXEC);
  Database database(conninfo);
  database.SetStopFd(stop);
  database.SetTimeLimit(std::chrono::minutes(5));
  ASSERT_EQ(database.Connect(), "");
  std::thread stopper([stop] {
    // Gives the insert time to reach the lock, so the stop comes while it is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // An eventfd takes writes of exactly eight bytes, hence uint64_t.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(stop, &one, sizeof one);
  });
  const InsertOutcome outcome = database.InsertRecords({&record});
  // Joined before the descriptor is closed, so the thread cannot write to a closed one.
  stopper.join();
  EXPECT_EQ(outcome.error, "stopped");
  EXPECT_FALSE(database.Connected());
  EXPECT_EQ(database.Connect(), "cannot connect: stopped");  // and stays so
  close(stop);
}

TEST_F(DatabaseTest, TheRolesHaveExactlyTheirRights) {
  InitSchema();
  InitSchema();  // safe to run again
  Rows(
      "CREATE ROLE line1 LOGIN IN ROLE qx4400_station; CREATE ROLE boss LOGIN IN ROLE "
      "qx4400_reader");
  const ordered_json record = Record(kA, "pass");
  Database station(conninfo + " user=line1");
  ASSERT_EQ(station.Connect(), "");
  // The same record twice: telling that the second is already there needs SELECT as well as
  // INSERT, so this checks both rights of the station role.
  const InsertOutcome outcome = station.InsertRecords({&record, &record});
  ASSERT_EQ(outcome.error, "");
  EXPECT_EQ(outcome.verdicts[1].kind, Kind::AlreadyThere);
  Database reader(conninfo + " user=boss");
  ASSERT_EQ(reader.Connect(), "");
  std::vector<ordered_json> fetched;
  EXPECT_EQ(reader.FetchEach("", [&](ordered_json&& r) { fetched.push_back(std::move(r)); }), "");
  EXPECT_EQ(fetched.size(), 1u);
  const ordered_json other = Record(kB, "pass");
  // Uses an id not yet stored, so the refusal can only be about the reader's rights.
  EXPECT_THAT(reader.InsertRecords({&other}).error, HasSubstr("permission denied"));
  const struct {
    Database* as;
    const char* sql;
    bool allowed;
  } rights[] = {
      {&station, "SELECT count(*) FROM units", true},
      {&station, "DELETE FROM units", false},
      {&station, "UPDATE units SET result = 'fail'", false},
      {&station, "TRUNCATE units", false},
      {&station, "SELECT * FROM yield_by_day", false},
      {&station, "CREATE TABLE mine (x int)", false},
      {&reader, "SELECT * FROM yield_by_station", true},
      {&reader, "SELECT * FROM failures_by_reason", true},
      {&reader, "DELETE FROM units", false},
      {&reader, "UPDATE units SET result = 'fail'", false},
  };
  for (const auto& right : rights) {
    ASSERT_EQ(right.as->Connect(), "");  // a refused statement keeps the session
    const std::string error = right.as->Exec(right.sql);
    if (right.allowed)
      EXPECT_EQ(error, "") << right.sql;
    else
      EXPECT_THAT(error, HasSubstr("permission denied")) << right.sql;
  }
  // The row outlived every DELETE, UPDATE and TRUNCATE tried above.
  EXPECT_EQ(Rows("SELECT count(*) FROM units"), std::vector<std::string>{"1"});
  // The two roles only carry rights and cannot log in themselves; logins such as line1 and boss
  // are made members of them.
  EXPECT_EQ(Rows("SELECT rolcanlogin::text FROM pg_roles WHERE rolname LIKE 'qx4400_%' ORDER BY 1"),
            (std::vector<std::string>{"false", "false"}));
}

}  // namespace
