// Serial numbers across stations, against simulated units and a PostgreSQL
// started by the test: two stations fed serials from files, a unit that
// fails on one and passes on the other with the same serial, the summary's
// yields from the records and from the database, and `records unit` against
// the expected output of a fixture, from the files and from the database.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "E2eSupport.h"
#include "JobFixture.h"
#include "PgServer.h"
#include "VirtualLine.h"
#include "line/Station.h"

namespace {

using ::testing::HasSubstr;
using namespace e2e;
using nlohmann::json;

// Bounds for waiting, not timing checks.
constexpr int kStationMs = 120'000;
constexpr int kUnitMs = 60'000;

// The fixture of a unit's history: two stations' records and what
// `records unit` prints for them.
const std::string kFixture = std::string(QX_TEST_DATA_DIR) + "/unit-history";

// Runs the loop until the station's questions to the database are answered
// (each is given up within 2 s); false when one is still out after 10 s.
bool AwaitAnswers(Station& station, VirtualLoop& loop) {
  const auto deadline = Deadline(10'000);
  while (station.CheckingSerials() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    loop.Advance(0);
  }
  return !station.CheckingSerials();
}

class SerialsTest : public PgSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch.Ok());
    ASSERT_TRUE(server->Ok()) << server->Error();
    ASSERT_TRUE(server->Start()) << ReadText(server->Dir() + "/server.log");
    static int databases = 0;
    database = server->NewDatabase("serials" + std::to_string(++databases));
    const ChildResult init = RunCli(scratch, {"records", "init-db", "--database", database});
    ASSERT_EQ(init.exitCode, 0) << init.out << init.err;
  }

  // A simulated unit on `port`, plugged in `runs` times in turn.
  void StartSim(const std::string& port, std::vector<std::string> options) {
    auto sim = std::make_unique<CChild>();
    std::vector<std::string> args{
        "--link", scratch.PortLink(port), "--dump", scratch.NewPath("dump"), "--finish-ms", "100"};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(sim->Start(kSimPath, args, scratch.NewPath("sim-" + port)), 0);
    ASSERT_TRUE(sim->WaitForOutput("\n", kSimStartMs, false)) << sim->Err();
    sims.push_back(std::move(sim));
  }

  std::string WriteSerials(const std::string& name, const std::string& text) {
    const std::string path = scratch.Path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  size_t TableCount() const {
    const std::vector<std::string> rows =
        server->Query(PgServer::Dbname(database), "SELECT count(*) FROM units");
    return rows.empty() ? 0 : std::stoul(rows[0]);
  }

  CScratch scratch;
  std::string database;
  std::vector<std::unique_ptr<CChild>> sims;
};

// Station st1 programs three units with the serials of a file; the second
// fails. It is programmed again on st2 under the same serial and passes:
// two attempts in its history, first-pass yield 2 of 3, final yield 3 of 3.
TEST_F(SerialsTest, AUnitFailedOnOneStationAndReworkedOnAnotherHasTwoAttempts) {
  StartSim("COM1", {"--replug-after-run", "300", "--runs", "3", "--fault",
                    "refuse-identity-after-page=3", "--fault-units", "2"});
  StartSim("COM2", {});
  const std::string first = scratch.Path() + "/st1.jsonl", second = scratch.Path() + "/st2.jsonl";
  const std::string serials1 = WriteSerials("serials1.txt", "SN-1\nSN-2\r\n\nSN-3\n");
  CChild st1;
  ASSERT_EQ(
      st1.Start(kCliPath,
                {"station", "--port", "COM1", "--record", first, "--target", "dsp", "--count", "3",
                 "--station-name", "st1", "--serials-from", serials1, "--database", database},
                scratch.NewPath("st1")),
      0);
  const ChildResult run1 = st1.Wait(kStationMs);
  EXPECT_EQ(run1.exitCode, 1) << run1.out << run1.err;  // one unit failed
  EXPECT_THAT(run1.out, HasSubstr("COM1: PASS  SN-1  "));
  EXPECT_THAT(run1.out, HasSubstr("COM1: FAIL  SN-2  "));
  EXPECT_THAT(run1.out, HasSubstr("COM1: PASS  SN-3  "));

  // The failed unit's serial typed on the second station's standard input,
  // as a scanner does, while the station runs.
  const std::string scanner = scratch.Path() + "/scanner";
  ASSERT_EQ(mkfifo(scanner.c_str(), 0600), 0);
  // Held open on both ends first: the child's open then does not wait for a
  // writer (it would, before its exec, with this process held in the spawn).
  const int typing = open(scanner.c_str(), O_RDWR);
  ASSERT_GE(typing, 0);
  // Scanned as the station starts, before its unit answers.
  ASSERT_EQ(write(typing, "SN-2\n", 5), 5);
  CChild st2;
  ASSERT_EQ(
      st2.Start(kCliPath,
                {"station", "--port", "COM2", "--record", second, "--target", "dsp", "--count", "1",
                 "--station-name", "st2", "--serials-from", "-", "--database", database},
                scratch.NewPath("st2"), scanner),
      0);

  const ChildResult run2 = st2.Wait(kStationMs);
  close(typing);
  EXPECT_EQ(run2.exitCode, 0) << run2.out << run2.err;
  EXPECT_THAT(run2.out, HasSubstr("COM2: PASS  SN-2  "));

  std::vector<std::string> serials;
  for (const std::string& record : {first, second})
    for (const json& line : JsonLines(ReadText(record)))
      serials.push_back(line.value("serial", "?"));
  EXPECT_EQ(serials, (std::vector<std::string>{"SN-1", "SN-2", "SN-3", "SN-2"}));

  const ChildResult history =
      RunCli(scratch, {"records", "unit", "SN-2", "--record", first, "--record", second, "--json"});
  ASSERT_EQ(history.exitCode, 0) << history.out << history.err;
  const json unit = json::parse(history.out);
  ASSERT_EQ(unit["attempts"], 2) << unit;
  EXPECT_EQ(unit["history"][0]["station"], "st1");
  EXPECT_EQ(unit["history"][0]["result"], "fail");
  EXPECT_EQ(unit["history"][1]["station"], "st2");
  EXPECT_EQ(unit["history"][1]["result"], "pass");

  // The same figures from the database, which both stations fed.
  for (int i = 0; i < 600 && TableCount() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(TableCount(), 4u);
  const ChildResult summary =
      RunCli(scratch, {"records", "summary", "--database", database, "--json"});
  ASSERT_EQ(summary.exitCode, 0) << summary.out << summary.err;
  const json s = json::parse(summary.out);
  EXPECT_EQ(s["first_pass_yield"], 0.6667) << s;
  EXPECT_EQ(s["final_yield"], 1.0) << s;
  EXPECT_EQ(s["reworked"], 1) << s;
  EXPECT_EQ(s["by_station"]["st1"]["units"], 3) << s;
  EXPECT_EQ(s["by_station"]["st2"]["passed"], 1) << s;
  const ChildResult st2Only =
      RunCli(scratch, {"records", "summary", "--database", database, "--station", "st2", "--json"});
  EXPECT_EQ(json::parse(st2Only.out)["units"], 1) << st2Only.out;
  EXPECT_EQ(server->Query(PgServer::Dbname(database),
                          "SELECT serials || ' ' || first_pass || ' ' || final_pass || ' ' || "
                          "reworked FROM serial_yield WHERE station = 'st1'"),
            std::vector<std::string>{"3 2 3 1"});
  EXPECT_EQ(server->Query(PgServer::Dbname(database),
                          "SELECT string_agg(station || ':' || attempt || ':' || result, ' ' "
                          "ORDER BY attempt) FROM serial_attempts WHERE serial = 'SN-2'"),
            std::vector<std::string>{"st1:1:fail st2:2:pass"});
}

// `records unit` prints the fixture's history as expected, from its record
// files and, once pushed, from the database.
TEST_F(SerialsTest, RecordsUnitPrintsTheExpectedHistoryFromFilesAndFromTheDatabase) {
  const std::string expected = ReadText(kFixture + "/SN10004711.txt");
  ASSERT_FALSE(expected.empty());
  const std::string st1 = kFixture + "/st1.jsonl", st2 = kFixture + "/st2.jsonl";
  const ChildResult files =
      RunCli(scratch, {"records", "unit", "SN10004711", "--record", st1, "--record", st2});
  EXPECT_EQ(files.exitCode, 0) << files.err;
  EXPECT_EQ(files.out, expected);
  // Asked by one of its unit ids, the unit's whole history all the same.
  const ChildResult byId =
      RunCli(scratch, {"records", "unit", "8E2B9C3D-2F6A-4C9E-9F5D-3B4C5D6E7F8A", "--record", st1,
                       "--record", st2});
  EXPECT_THAT(byId.out, HasSubstr("2 attempts, the last passed"));

  for (const std::string& record : {st1, st2}) {
    const std::string copy = scratch.Path() + "/" + record.substr(record.rfind('/') + 1);
    std::ofstream(copy) << ReadText(record);  // push keeps its place beside the file
    const ChildResult push =
        RunCli(scratch, {"records", "push", "--record", copy, "--database", database});
    ASSERT_EQ(push.exitCode, 0) << push.out << push.err;
  }
  const ChildResult stored =
      RunCli(scratch, {"records", "unit", "SN10004711", "--database", database});
  EXPECT_EQ(stored.exitCode, 0) << stored.err;
  EXPECT_EQ(stored.out, expected);
  const ChildResult byIdStored = RunCli(
      scratch, {"records", "unit", "5b0f6a1e-0c4d-4a7e-9d3b-1f2e3d4c5b6a", "--database", database});
  EXPECT_EQ(byIdStored.out, expected);

  const ChildResult unknown = RunCli(scratch, {"records", "unit", "SN9", "--database", database});
  EXPECT_EQ(unknown.exitCode, 1);
  EXPECT_EQ(unknown.out, "SN9: no attempt in these records\n");
}

// A job that requires serials of its pattern and allows no rework: each
// refusal comes before any port opens (exit 2); the serial that passed is
// refused again from the record, then on another station from the database.
TEST_F(SerialsTest, AJobsSerialRulesRefuseUnitsBeforeAnyPortOpens) {
  JobFixture fixture("serials");
  ASSERT_EQ(fixture.made, "");
  Job settings = fixture.Settings();
  settings.quota.reset();
  settings.serial = {true, std::string("SN[0-9]{8}"), false};
  const std::string job = fixture.Create(settings);
  ASSERT_FALSE(job.empty());
  const std::string record = scratch.Path() + "/st1.jsonl";
  const auto program = [&](const std::vector<std::string>& more, const std::string& file,
                           const std::string& name) {
    std::vector<std::string> args{"program",
                                  "--port",
                                  "COM1",
                                  "--job",
                                  job,
                                  "--job-key",
                                  fixture.jobKey.publicFile,
                                  "--trusted-key",
                                  fixture.firmwareKey.publicFile,
                                  "--record",
                                  file,
                                  "--station-name",
                                  name};
    args.insert(args.end(), more.begin(), more.end());
    return RunCli(scratch, args);
  };
  StartSim("COM1", {"--generation", "2", "--replug-after-run", "300", "--runs", "2"});
  const struct {
    std::vector<std::string> more;
    const char* refusal;
  } refused[] = {
      {{}, "COM1: scan the serial of the unit on COM1"},
      {{"--serial", "SN1000471"}, "does not match the job's pattern SN[0-9]{8}"},
  };
  for (const auto& c : refused) {
    const ChildResult run = program(c.more, record, "line1-st1");
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.refusal));
  }
  const ChildResult passed = program({"--serial", "SN10004711"}, record, "line1-st1");
  ASSERT_EQ(passed.exitCode, 0) << passed.out << passed.err;
  const std::vector<json> lines = JsonLines(ReadText(record));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["serial"], "SN10004711");

  const ChildResult again = program({"--serial", "SN10004711"}, record, "line1-st1");
  EXPECT_EQ(again.exitCode, 2) << again.out << again.err;
  EXPECT_THAT(again.err, ::testing::ContainsRegex(
                             "SN10004711 passed on station line1-st1 at [0-9]{2}:[0-9]{2}; this "
                             "job allows no rework"));

  // Another station, its own record empty: the database knows.
  ASSERT_EQ(
      RunCli(scratch, {"records", "push", "--record", record, "--database", database}).exitCode, 0);
  const ChildResult elsewhere = program({"--serial", "SN10004711", "--database", database},
                                        scratch.Path() + "/st2.jsonl", "line1-st2");
  EXPECT_EQ(elsewhere.exitCode, 2) << elsewhere.out << elsewhere.err;
  EXPECT_THAT(elsewhere.err, HasSubstr("SN10004711 passed on station line1-st1 at "));
  EXPECT_EQ(JsonLines(ReadText(record)).size(), 1u);  // nothing more was programmed
  EXPECT_EQ(CountOf(sims[0]->Err(), "arm stage complete"), 1u) << sims[0]->Err();
}

// A station of the same job on another PC: the serial that passed on
// line1-st2 is only in the database, and is refused there unless the job
// allows rework; a database that cannot be asked leaves it to the record.
TEST_F(SerialsTest, ASerialThatPassedElsewhereIsRefusedFromTheDatabase) {
  const std::string copy = scratch.Path() + "/st2.jsonl";
  std::ofstream(copy) << ReadText(kFixture + "/st2.jsonl");
  ASSERT_EQ(RunCli(scratch, {"records", "push", "--record", copy, "--database", database}).exitCode,
            0);
  VirtualLoop loop(scratch.PortsDir());
  StationOptions options;
  options.recordPath = scratch.Path() + "/here.jsonl";  // this station's own: empty
  options.database = database;
  options.job =
      RecordJob{"7d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "Order 4711", "L2027-001", "", ""};
  const struct {
    bool rework;
    std::string database;
    std::string serial;
    const char* refusal;  // a part of it; "" when taken
    const char* notice;
  } cases[] = {
      {false, database, "SN10004711", "SN10004711 passed on station line1-st2 at ", ""},
      {false, database, "SN10004712", "", ""},  // never passed
      {true, database, "SN10004711", "", ""},
      {false, "host=" + scratch.Path() + "/nothing dbname=none", "SN10004711", "",
       "the database could not be asked whether SN10004711 passed before"},
  };
  for (const auto& c : cases) {
    options.serials.rework = c.rework;
    options.database = c.database;
    Station station(options, loop.Map(), loop);
    std::vector<std::string> notices;
    StationHandlers handlers;
    handlers.notice = [&](const std::string&, const std::string& text) { notices.push_back(text); };
    station.AddListener(handlers);
    // The database is asked off the loop: the scan waits for its answer.
    EXPECT_EQ(station.Scan(c.serial), "") << c.serial;
    ASSERT_TRUE(AwaitAnswers(station, loop)) << c.serial;
    const bool taken =
        station.QueuedSerials().size() == 1 && station.QueuedSerials()[0] == c.serial;
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(taken) << c.serial;
    } else {
      EXPECT_FALSE(taken) << c.serial;
      EXPECT_THAT(notices, ::testing::Contains(HasSubstr(c.refusal))) << c.serial;
    }
    if (std::string(c.notice).empty() && std::string(c.refusal).empty()) {
      EXPECT_EQ(notices, std::vector<std::string>{}) << c.serial;
    } else if (!std::string(c.notice).empty()) {
      EXPECT_THAT(notices, ::testing::Contains(HasSubstr(c.notice)));
    }
  }
}

// A database that takes a scan's question and never answers holds that scan
// alone: the loop goes on, the same serial scanned again is refused as
// scanned twice, and the scan is taken once the question is given up.
TEST_F(SerialsTest, AStuckDatabaseNeverHoldsTheLoop) {
  // A listener that accepts and never speaks.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  VirtualLoop loop(scratch.PortsDir());
  StationOptions options;
  options.recordPath = scratch.Path() + "/here.jsonl";
  options.database = "host=127.0.0.1 port=" + std::to_string(ntohs(address.sin_port)) +
                     " dbname=none connect_timeout=30";
  options.job = RecordJob{"job-1", "Order 4711", "L2027-001", "", ""};
  Station station(options, loop.Map(), loop);
  std::vector<std::string> notices;
  StationHandlers handlers;
  handlers.notice = [&](const std::string&, const std::string& text) { notices.push_back(text); };
  station.AddListener(handlers);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(station.Scan("SN1"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500))
      << "the scan waited for the database";
  EXPECT_TRUE(station.CheckingSerials());
  EXPECT_THAT(station.Scan("SN1"), HasSubstr("SN1 is already scanned"));  // while asked
  EXPECT_TRUE(AwaitAnswers(station, loop));
  EXPECT_THAT(notices,
              ::testing::Contains(HasSubstr("the database could not be asked whether SN1")));
  EXPECT_EQ(station.QueuedSerials(), std::deque<std::string>{"SN1"});
  close(listener);
}

}  // namespace
