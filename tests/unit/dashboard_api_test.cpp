// The dashboard's answers against expected JSON on fixed rows, the station's
// row and its notifications, in a PostgreSQL the test starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "PgServer.h"
#include "records/Database.h"
#include "records/Sender.h"
#include "web/DashboardApi.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::HasSubstr;

// Runs the dashboard's answers and the station sender against a real PostgreSQL, with a separate
// database for each test. SetUp applies the schema and roles and opens `db`; Unit and FixedUnits
// insert rows through it. The answer functions read those rows back, and Body checks the response
// before its JSON is compared. Rows goes past `db` by way of the server helper, to inspect the
// store or to change it behind the layer's back. SetUp must start `server` before it asks for a
// database.
class DashboardStore : public PgSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server->Ok()) << server->Error();
    ASSERT_TRUE(server->Start()) << server->Error();
    // Static because gtest builds a new fixture object for each test: the names run dash1, dash2
    // and so on, and no test sees another's rows.
    static int databases = 0;
    name = "dash" + std::to_string(++databases);
    conninfo = server->NewDatabase(name);
    db = std::make_unique<Database>(conninfo);
    ASSERT_EQ(db->Connect(), "");
    // Schema before roles: rights can only be granted on tables that exist.
    ASSERT_EQ(db->Exec(SchemaSql()), "");
    ASSERT_EQ(db->Exec(RolesSql()), "");
  }

  // A unit as a station sends it.
  void Unit(const std::string& id, const std::string& time, const std::string& station,
            const std::string& result, const std::string& serial, const std::string& lot = "",
            const std::string& job = "") {
    // The last two characters of the id make the USB serial, so kU1 gives FT01. An id shorter than
    // 34 characters would make substr throw.
    ordered_json record = {{"unit_id", id},         {"seq", 1},
                           {"time", time},          {"station", station},
                           {"port", "COM1"},        {"identity", "ATMega32  VANTO"},
                           {"result", result},      {"reason", result == "pass" ? "" : "COM1: no answer"},
                           {"duration_s", 12.5},    {"usb_serial", "FT" + id.substr(34)}};
    // An empty serial or job is left out of the record rather than sent as "", so the unit is
    // answered with null there. The lot travels inside the job, so a lot given without a job is
    // dropped.
    if (!serial.empty()) record["serial"] = serial;
    if (!job.empty()) record["job"] = {{"job_id", job}, {"lot", lot}};
    const InsertOutcome outcome = db->InsertRecords({&record});
    ASSERT_EQ(outcome.error, "");
    // A reused id would come back as AlreadyThere or Conflict and fail here. ASSERT leaves only
    // this helper: the calling test is marked failed but runs on.
    ASSERT_EQ(outcome.verdicts.at(0).kind, InsertVerdict::Kind::Stored);
  }

  // The fixed rows: two stations, a serial tried twice, two lots.
  void FixedUnits() {
    // SN-1 fails and then passes, so five units make four first tries, and two of those passed
    // (SN-2 and SN-3). The last unit has no serial and counts as a first try. Three units fall in
    // the hour from 08:00 and two in the next; the yield tests depend on these numbers.
    Unit(kU1, "2027-01-01T08:10:00Z", "line-a", "fail", "SN-1", "L1", "J1");
    Unit(kU2, "2027-01-01T08:20:00Z", "line-a", "pass", "SN-1", "L1", "J1");
    Unit(kU3, "2027-01-01T08:30:00Z", "line-b", "pass", "SN-2", "L1", "J1");
    Unit(kU4, "2027-01-01T09:05:00Z", "line-b", "pass", "SN-3", "L2", "J2");
    Unit(kU5, "2027-01-01T09:15:00Z", "line-b", "fail", "", "L2", "J2");
  }

  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value. A body that is not JSON makes parse throw, which also fails the test.
  json Body(const HttpResponse& response, int status = 200) {
    EXPECT_EQ(response.status, status) << response.body;
    EXPECT_EQ(response.contentType, "application/json");
    return json::parse(response.body);
  }

  // Keeps the order of the answer, so comparing the ids checks the sorting as well as the filter.
  std::vector<std::string> Ids(const json& units) {
    std::vector<std::string> ids;
    for (const auto& unit : units) ids.push_back(unit.at("unit_id"));
    return ids;
  }

  // Takes the database by name and not through `db`, so it still has full rights after a test
  // reopens `db` under a limited login.
  std::vector<std::string> Rows(const std::string& sql) const { return server->Query(name, sql); }

  static constexpr const char* kU1 = "00000000-0000-4000-8000-000000000001";
  static constexpr const char* kU2 = "00000000-0000-4000-8000-000000000002";
  static constexpr const char* kU3 = "00000000-0000-4000-8000-000000000003";
  static constexpr const char* kU4 = "00000000-0000-4000-8000-000000000004";
  static constexpr const char* kU5 = "00000000-0000-4000-8000-000000000005";

  std::string name;
  // Tests append " user=..." to this string to connect to the same database under another role.
  std::string conninfo;
  // Held by pointer so that a test can replace the connection; Unit then inserts with the new
  // login's rights.
  std::unique_ptr<Database> db;
};


HttpRequest Query(std::map<std::string, std::string> query) {
  HttpRequest request;
  request.query = std::move(query);
  return request;
}

// `since` includes its own moment: the unit at exactly 08:30 is in the answer. 09:30+01:00 is the
// same moment written with an offset, so it must give the same three ids. The station with quotes
// in it is compared as one value and matches nothing; read as SQL it would have matched every row.
TEST_F(DashboardStore, UnitsAreFilteredNewestFirst) {
  FixedUnits();
  const struct {
    std::map<std::string, std::string> query;
    std::vector<std::string> ids;
  } cases[] = {
      {{}, {kU5, kU4, kU3, kU2, kU1}},
      {{{"since", "2027-01-01T08:30:00Z"}}, {kU5, kU4, kU3}},
      {{{"since", "2027-01-01 09:30+01:00"}}, {kU5, kU4, kU3}},
      {{{"station", "line-a"}}, {kU2, kU1}},
      {{{"lot", "L2"}}, {kU5, kU4}},
      {{{"job", "J1"}, {"result", "pass"}}, {kU3, kU2}},
      {{{"serial", "SN-1"}}, {kU2, kU1}},
      {{{"result", "fail"}}, {kU5, kU1}},
      {{{"result", "fail"}, {"limit", "1"}}, {kU5}},
      {{{"station", "line-a' OR '1'='1"}}, {}},
  };
  for (const auto& c : cases) {
    const json units = Body(UnitsAnswer(*db, Query(c.query)));
    EXPECT_EQ(Ids(units), c.ids) << json(c.query).dump();
  }
  // One whole object is compared to pin the full set of fields: `seq` and `usb_serial` were stored
  // but are not shown, the time gains milliseconds, and the missing serial is null.
  const json one = Body(UnitsAnswer(*db, Query({{"limit", "1"}})));
  EXPECT_EQ(one, json::parse(R"([{"unit_id":"00000000-0000-4000-8000-000000000005",
      "time":"2027-01-01T09:15:00.000Z","station":"line-b","port":"COM1",
      "identity":"ATMega32  VANTO","serial":null,"job":"J2","lot":"L2","result":"fail",
      "reason":"COM1: no answer","duration_s":12.5}])"));
}

// Each refusal must be a 400 whose error names the parameter at fault. The limits lie on both
// sides of the accepted range, and 99999999999 does not even fit in 32 bits, so it must be refused
// and not wrapped round to a smaller number.
TEST_F(DashboardStore, RequestsOutOfShapeAreRefused) {
  const struct {
    std::map<std::string, std::string> query;
    std::string says;
  } cases[] = {
      {{{"since", "yesterday"}}, "since"},
      {{{"since", "2027-01-01T08:00:00Z; DROP TABLE units"}}, "since"},
      {{{"result", "maybe"}}, "result"},
      {{{"limit", "0"}}, "limit"},
      {{{"limit", "1001"}}, "limit"},
      {{{"limit", "-5"}}, "limit"},
      {{{"limit", "99999999999"}}, "limit"},
  };
  for (const auto& c : cases) {
    const json body = Body(UnitsAnswer(*db, Query(c.query)), 400);
    EXPECT_THAT(body.at("error").get<std::string>(), HasSubstr(c.says)) << json(c.query).dump();
  }
  EXPECT_THAT(Body(YieldAnswer(*db, Query({{"by", "operator"}})), 400).at("error").get<std::string>(),
              HasSubstr("by"));
  // A key of 201 characters is refused for its length, before it is looked up as a serial or an
  // id.
  EXPECT_EQ(Body(UnitAnswer(*db, std::string(201, 'x')), 400).count("error"), 1u);
  // Runs last, so it also shows that the table outlived the request carrying DROP TABLE.
  EXPECT_EQ(Rows("SELECT count(*) FROM units"), std::vector<std::string>{"0"});
}

TEST_F(DashboardStore, AUnitsHistoryBySerialOrUnitId) {
  FixedUnits();
  const json bySerial = Body(UnitAnswer(*db, "SN-1"));
  EXPECT_EQ(bySerial.at("key"), "SN-1");
  EXPECT_EQ(Ids(bySerial.at("units")), (std::vector<std::string>{kU1, kU2}));  // oldest first
  EXPECT_EQ(bySerial.at("units").at(0).at("result"), "fail");
  // A unit id brings every try of its serial.
  EXPECT_EQ(Ids(Body(UnitAnswer(*db, kU2)).at("units")), (std::vector<std::string>{kU1, kU2}));
  // This unit has no serial to gather other tries by, so its id brings back only itself.
  EXPECT_EQ(Ids(Body(UnitAnswer(*db, kU5)).at("units")), (std::vector<std::string>{kU5}));
  // An unknown key is not an error: Body expects status 200, and the list is empty.
  EXPECT_EQ(Body(UnitAnswer(*db, "SN-404")), json::parse(R"({"key":"SN-404","units":[]})"));
  EXPECT_EQ(Body(UnitAnswer(*db, "00000000-0000-4000-8000-0000000000ff")).at("units"), json::array());
}

TEST_F(DashboardStore, YieldsComeFromTheRollUp) {
  FixedUnits();
  const json byStation = Body(YieldAnswer(*db, Query({{"by", "station"}, {"since", "2027-01-01"}})));
  // SN-1's pass was its second try, so line-a has one first try and no first pass, 0/1. For line-b
  // 2/3 is rounded to 0.6667. The total is worked out from the summed counts, 3/5 = 0.6; averaging
  // the two stations' rates would give 0.5833.
  EXPECT_EQ(byStation, json::parse(R"({"by":"station","since":"2027-01-01T00:00:00.000Z",
      "groups":[
        {"key":"line-a","units":2,"passed":1,"failed":1,"pass_rate":0.5,"first_tries":1,
         "first_passed":0,"first_pass_yield":0.0},
        {"key":"line-b","units":3,"passed":2,"failed":1,"pass_rate":0.6667,"first_tries":3,
         "first_passed":2,"first_pass_yield":0.6667}],
      "total":{"units":5,"passed":3,"failed":2,"pass_rate":0.6,"first_tries":4,"first_passed":2,
               "first_pass_yield":0.5}})"));
  const struct {
    std::map<std::string, std::string> query;
    std::vector<std::pair<std::string, int>> units;  // key, units
  } cases[] = {
      {{{"by", "hour"}, {"since", "2027-01-01T00:00Z"}},
       {{"2027-01-01T08:00:00.000Z", 3}, {"2027-01-01T09:00:00.000Z", 2}}},
      // A time within an hour takes all of it.
      {{{"by", "hour"}, {"since", "2027-01-01T09:59Z"}}, {{"2027-01-01T09:00:00.000Z", 2}}},
      {{{"by", "lot"}, {"since", "2027-01-01"}}, {{"L1", 3}, {"L2", 2}}},
      {{{"by", "job"}, {"since", "2027-01-01"}}, {{"J1", 3}, {"J2", 2}}},
      {{{"by", "station"}, {"since", "2027-01-02"}}, {}},
  };
  for (const auto& c : cases) {
    const json body = Body(YieldAnswer(*db, Query(c.query)));
    std::vector<std::pair<std::string, int>> units;
    // Pairs are kept in the order the groups arrive, so the comparison also fails if the groups
    // come in another order.
    for (const auto& group : body.at("groups")) units.emplace_back(group.at("key"), group.at("units"));
    EXPECT_EQ(units, c.units) << json(c.query).dump();
  }
  // Hour by hour reaches back a month at most, and says so.
  Unit("00000000-0000-4000-8000-000000000009", "2025-06-01T08:00:00Z", "line-a", "pass", "SN-5");
  // The answer's `since` is later than the one asked for, so the unit of June 2025 is outside it
  // and the total stays at 5. Grouping by station has no such bound here and counts 6. Comparing
  // the times as text works because ISO dates sort in order of time.
  const json hours = Body(YieldAnswer(*db, Query({{"by", "hour"}, {"since", "2025-01-01"}})));
  EXPECT_GT(hours.at("since").get<std::string>(), "2025-06-02");
  EXPECT_EQ(hours.at("total").at("units"), 5);
  EXPECT_EQ(Body(YieldAnswer(*db, Query({{"by", "station"}, {"since", "2025-01-01"}})))
                .at("total").at("units"), 6);
  // With no units there is nothing to divide by, so the rates are null and not 0, which would read
  // as everything having failed.
  const json none = Body(YieldAnswer(*db, Query({{"by", "station"}, {"since", "2027-01-02"}})));
  EXPECT_EQ(none.at("total"), json::parse(R"({"units":0,"passed":0,"failed":0,"pass_rate":null,
      "first_tries":0,"first_passed":0,"first_pass_yield":null})"));
}

// An ordinary failure and an interrupted unit are added for the same serial, and only the first
// may count: the total rises by one, not two.
TEST_F(DashboardStore, AnInterruptedUnitIsInNoYieldAndNoFailureList) {
  FixedUnits();
  const HttpRequest today = Query({{"by", "station"}, {"since", "2027-01-01"}});
  const json before = Body(YieldAnswer(*db, today));
  Unit("00000000-0000-4000-8000-000000000007", "2027-01-01T09:40:00Z", "line-a", "fail", "SN-8");
  // Built by hand because Unit gives every failure the reason "COM1: no answer", and the reason is
  // what marks this unit as interrupted.
  ordered_json record = {{"unit_id", "00000000-0000-4000-8000-000000000008"},
                         {"time", "2027-01-01T09:45:00Z"}, {"station", "line-a"},
                         {"result", "fail"}, {"reason", "interrupted"}, {"serial", "SN-8"}};
  ASSERT_EQ(db->InsertRecords({&record}).error, "");
  const json after = Body(YieldAnswer(*db, today));
  EXPECT_EQ(after.at("total").at("units"), before.at("total").at("units").get<int>() + 1);
  // The interrupted unit is the newest failure of all, so it would head this list if it were not
  // left out.
  EXPECT_EQ(Ids(Body(UnitsAnswer(*db, Query({{"result", "fail"}, {"limit", "2"}})))),
            (std::vector<std::string>{"00000000-0000-4000-8000-000000000007", kU5}));
}

TEST_F(DashboardStore, AnOlderStoreGetsItsRollUpInPlace) {
  FixedUnits();
  // Folds the whole roll-up into one string in a fixed order, so that two states of the table can
  // be compared at once.
  const auto rollUp = [&] {
    return Rows("SELECT string_agg(concat_ws(',', hour, station, job, lot, units, passed, "
                "first_tries, first_passed), ';' ORDER BY hour, station, lot) FROM unit_hours");
  };
  // These counts were built up as the units were inserted; the rebuilt ones must match them
  // exactly.
  const auto kept = rollUp();
  // A store from before the dashboard: no roll-up, no stations.
  Rows("DROP TABLE unit_hours; DROP TABLE stations; DROP TRIGGER units_added ON units");
  // The units themselves were kept, so running the schema again has to count the roll-up afresh
  // from them.
  ASSERT_EQ(db->Exec(SchemaSql()), "");
  // Rights go with a dropped table, so the roles must be applied again to the new ones.
  ASSERT_EQ(db->Exec(RolesSql()), "");
  EXPECT_EQ(rollUp(), kept);
  ASSERT_EQ(db->Exec(SchemaSql()), "");  // and again: nothing counted twice
  EXPECT_EQ(rollUp(), kept);
}

TEST_F(DashboardStore, LotsAgainstTheirJobsQuota) {
  FixedUnits();
  // Lots whose job the store does not know: no quota, the job as the units name it.
  EXPECT_EQ(Body(LotsAnswer(*db, ReadStoreFacts(*db))), json::parse(R"([
      {"lot":"L1","job":"J1","units":3,"passed":2,"quota":null},
      {"lot":"L2","job":"J2","units":2,"passed":1,"quota":null}])"));
  // The units carry only the job ids J1 and J2; with these rows present the answer shows the job's
  // name and quota instead. A NULL quota stays null.
  Rows("INSERT INTO jobs (job_id, name, lot, quota, lease, job_sha256) VALUES "
       "('J1', 'ring-main', 'L1', 500, 50, 'x'), ('J2', 'spares', 'L2', NULL, 50, 'y')");
  // Read again after the insert, so the facts passed to LotsAnswer describe the store as it is
  // now.
  const StoreFacts facts = ReadStoreFacts(*db);
  EXPECT_TRUE(facts.jobs);
  EXPECT_EQ(Body(LotsAnswer(*db, facts)), json::parse(R"([
      {"lot":"L1","job":"ring-main","units":3,"passed":2,"quota":500},
      {"lot":"L2","job":"spares","units":2,"passed":1,"quota":null}])"));
}

TEST_F(DashboardStore, TheLineShowsEachStationAndWhetherItIsOnline) {
  StationState state;
  state.name = "line-a";
  state.host = "pc-7";
  state.version = "9.9";
  state.lot = "L1";
  // The markup in the identity has to come back unaltered, as plain JSON text.
  state.ports = json::parse(R"([{"name":"COM1","phase":"waiting","identity":"<b>x</b>"}])");
  state.counters = {{"passed", 3}, {"failed", 1}};
  ASSERT_EQ(WriteStationState(*db, state, 2), "");
  // The same state is written under a second name, so the two expected rows differ only in name,
  // waiting count and online flag.
  state.name = "line-b";
  ASSERT_EQ(WriteStationState(*db, state, 0), "");
  // Moves the row's time back rather than sleeping until the station counts as offline.
  Rows("UPDATE stations SET updated_at = now() - interval '11 s' WHERE name = 'line-b'");
  json line = Body(LineAnswer(*db));
  EXPECT_EQ(line.at("offline_after_s"), kOfflineAfterSeconds);
  ASSERT_EQ(line.at("stations").size(), 2u);
  // The write time differs on every run: its shape is checked, then it is removed so that the rest
  // can be compared exactly.
  for (auto& station : line.at("stations")) {
    EXPECT_THAT(station.at("updated_at").get<std::string>(), ::testing::MatchesRegex(
                    "2[0-9]{3}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\\.[0-9]{3}Z"));
    station.erase("updated_at");
  }
  EXPECT_EQ(line.at("stations"), json::parse(R"([
      {"name":"line-a","host":"pc-7","version":"9.9","job":null,"lot":"L1",
       "ports":[{"name":"COM1","phase":"waiting","identity":"<b>x</b>"}],
       "counters":{"passed":3,"failed":1},"waiting":2,"online":true},
      {"name":"line-b","host":"pc-7","version":"9.9","job":null,"lot":"L1",
       "ports":[{"name":"COM1","phase":"waiting","identity":"<b>x</b>"}],
       "counters":{"passed":3,"failed":1},"waiting":0,"online":false}])"));
}

TEST_F(DashboardStore, ChangesAndUnitsAreNotifiedButHeartbeatsAreNot) {
  Rows("CREATE ROLE line_pc LOGIN IN ROLE qx4400_station; CREATE ROLE viewer LOGIN IN ROLE "
       "qx4400_reader");
  Database listener(conninfo + " user=viewer");
  ASSERT_EQ(listener.Connect(), "");
  // Must come before the first write, since PostgreSQL delivers a notification only to sessions
  // already listening.
  ASSERT_EQ(listener.Listen("qx4400_line"), "");
  Database station(conninfo + " user=line_pc");
  ASSERT_EQ(station.Connect(), "");
  StationState state;
  state.name = "line-a";
  // What arrives within `wait`: the call returns at the first notification,
  // so an expected one is given time to spare, an unexpected one 300 ms.
  const auto heard = [&](std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::vector<std::string> payloads;
    // The payloads vector is new on each call, so a result holds only what arrived since the last
    // one.
    EXPECT_EQ(listener.WaitNotifications(wait, payloads), "");
    std::vector<json> changes;
    for (const auto& payload : payloads) changes.push_back(json::parse(payload));
    return changes;
  };
  ASSERT_EQ(WriteStationState(station, state, 0), "");
  EXPECT_EQ(heard(), std::vector<json>{json::parse(R"({"kind":"station","station":"line-a"})")});
  ASSERT_EQ(WriteStationState(station, state, 0), "");  // the same state again: a heartbeat
  EXPECT_EQ(heard(std::chrono::milliseconds(300)), std::vector<json>{});
  state.ports = json::parse(R"([{"name":"COM1","phase":"programming"}])");
  ASSERT_EQ(WriteStationState(station, state, 0), "");
  EXPECT_EQ(heard().size(), 1u);
  // Reopened as the station's login, so Unit inserts with a station's rights. The insert must
  // succeed and notify even though this login may not change `unit_hours` directly, as the last
  // loop checks.
  db = std::make_unique<Database>(conninfo + " user=line_pc");
  ASSERT_EQ(db->Connect(), "");
  Unit(kU1, "2027-01-01T08:10:00Z", "line-a", "fail", "SN-1");
  EXPECT_EQ(heard(),
            std::vector<json>{json::parse(R"({"kind":"unit","station":"line-a","result":"fail"})")});
  // The reader reads everything the dashboard shows and changes nothing.
  for (const char* sql : {"SELECT count(*) FROM stations", "SELECT count(*) FROM unit_hours"})
    EXPECT_EQ(listener.Exec(sql), "") << sql;
  for (const char* sql : {"UPDATE stations SET waiting = 9", "DELETE FROM unit_hours",
                          "INSERT INTO stations (name) VALUES ('fake')"})
    EXPECT_THAT(listener.Exec(sql), HasSubstr("permission denied")) << sql;
  // A station may write its own state but not delete it, and the roll-up changes only through
  // inserted units.
  for (const char* sql : {"DELETE FROM stations", "DELETE FROM unit_hours",
                          "UPDATE unit_hours SET units = 0"})
    EXPECT_THAT(station.Exec(sql), HasSubstr("permission denied")) << sql;
}

TEST_F(DashboardStore, AQueryIsOneStatementAndReadersWriteNothing) {
  std::string value;
  EXPECT_NE(db->QueryText("SELECT 1; SELECT 2", {}, value), "");
  EXPECT_EQ(db->QueryText("SELECT $1::text || 'b'", {"a"}, value), "");
  EXPECT_EQ(value, "ab");
  // This is the login that created the tables, so the refusal below comes from the pool's
  // read-only sessions and not from missing rights.
  ReaderPool pool(conninfo, 1);
  // With hands back the callback's response, so the error text is carried out in the body.
  const HttpResponse written = pool.With([](Database& reader) {
    std::string ignored;
    const std::string error =
        reader.QueryText("INSERT INTO stations (name) VALUES ('x')", {}, ignored);
    return HttpResponse::Json(json({{"error", error}}).dump());
  });
  EXPECT_THAT(written.body, HasSubstr("read-only transaction"));
  pool.Stop();
  // After Stop the callback's 200 must not come back; the pool answers 503 itself.
  EXPECT_EQ(pool.With([](Database&) { return HttpResponse::Json("{}"); }).status, 503);
}

TEST_F(DashboardStore, TheSenderWritesChangesAtMostFourTimesASecondAndBeatsEveryTwo) {
  Database listener(conninfo);
  ASSERT_EQ(listener.Connect(), "");
  // Listening starts before the sender does, so its first write is counted too.
  ASSERT_EQ(listener.Listen("qx4400_line"), "");
  const std::string record = server->Dir() + "/" + name + ".jsonl";
  OutboxSender sender(record, conninfo);
  sender.Start();
  StationState state;
  state.name = "line-a";
  // 40 changes over about a second (longer on a loaded machine: the bound
  // below follows the time they took).
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) {
    // Each count is different, so none of the 40 calls can pass for a heartbeat.
    state.counters = {{"passed", i}};
    sender.PublishState(state);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The last change is always written.
  const std::vector<std::string> last{"39"};
  std::vector<std::string> payloads;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ends when the last count is in the row or after ten seconds; the ASSERT after it tells the two
  // apart.
  while (Rows("SELECT counters->>'passed' FROM stations") != last &&
         std::chrono::steady_clock::now() < deadline)
    ASSERT_EQ(listener.WaitNotifications(std::chrono::milliseconds(100), payloads), "");
  ASSERT_EQ(Rows("SELECT counters->>'passed' FROM stations"), last);
  // The row can be seen before its notification arrives, so one more wait picks up the last.
  ASSERT_EQ(listener.WaitNotifications(std::chrono::milliseconds(100), payloads), "");
  // Dividing two durations gives whole spacings: 1.1 s at 250 ms is 4, which allows up to 6
  // notifications. The clock is read after the last wait, so the bound covers everything heard.
  const auto spacings = (std::chrono::steady_clock::now() - started) / kStateChangeSpacing;
  EXPECT_GE(payloads.size(), 3u);
  EXPECT_LE(payloads.size(), static_cast<size_t>(spacings) + 2);  // 4 a second, one either side
  // Nothing changes, and the row is still written again.
  const auto before = Rows("SELECT updated_at FROM stations");
  // Heartbeats send no notification, so the row's time is polled instead, for up to five beats.
  const auto beatDeadline = std::chrono::steady_clock::now() + kStateHeartbeat * 5;
  while (Rows("SELECT updated_at FROM stations") == before &&
         std::chrono::steady_clock::now() < beatDeadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_NE(Rows("SELECT updated_at FROM stations"), before);
  sender.Stop();
}

}  // namespace
