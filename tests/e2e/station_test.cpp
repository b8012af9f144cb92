// qx4400-cli station against simulated units that come and go: each unit
// programmed once as it is connected, recorded and counted; a search nobody
// answers is no unit; failures in a row end it (signals: signal_test.cpp).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "CsvCells.h"
#include "E2eSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace e2e;
using nlohmann::json;

// Bounds for waiting, not timing checks.
constexpr int kStationMs = 90'000;
constexpr int kUnitMs = 30'000;

class StationTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch.Ok()); }

  // A simulator linked as `port`; with --appear-after its link comes later,
  // so only its first line of output is waited for.
  CChild& StartSim(const std::string& port, std::vector<std::string> options) {
    auto sim = std::make_unique<CChild>();
    std::vector<std::string> args{
        "--link", scratch.PortLink(port), "--dump", scratch.NewPath("dump"), "--finish-ms", "100"};
    args.insert(args.end(), options.begin(), options.end());
    dumps[port] = args[3];
    EXPECT_EQ(sim->Start(kSimPath, args, scratch.NewPath("sim-" + port)), 0);
    EXPECT_TRUE(sim->WaitForOutput("\n", kSimStartMs, false)) << sim->Err();
    CChild& ref = *sim;
    sims[port] = std::move(sim);
    return ref;
  }

  // Ends a simulator and reads its summary.
  json StopSim(const std::string& port) {
    CChild& sim = *sims[port];
    sim.Signal(SIGTERM);
    sim.Wait(kSimStopMs);
    return json::parse(ReadText(dumps[port] + "/summary.json"), nullptr, false);
  }

  void StartStation(const std::vector<std::string>& options) {
    std::vector<std::string> args{"station"};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_EQ(station.Start(kCliPath, args, scratch.NewPath("station")), 0);
  }

  CScratch scratch;
  std::map<std::string, std::unique_ptr<CChild>> sims;
  std::map<std::string, std::string> dumps;
  CChild station;
};

// Units that appear one after another and leave again, on the ports that
// appear in the ports folder: two plugged in turn on COM1 (its link goes
// after each run and for good after the second), one on COM2 whose port
// appears later and stays. Three units, each programmed once.
TEST_F(StationTest, UnitsAppearingOneAfterAnotherCountThree) {
  StartSim("COM1", {"--replug-after-run", "300", "--runs", "2"});
  StartSim("COM2", {"--generation", "2", "--appear-after", "2500"});
  const std::string record = scratch.Path() + "/units.jsonl";

  StartStation({"--record", record, "--count", "3", "--target", "dsp", "--operator", "bob"});
  const ChildResult run = station.Wait(kStationMs);

  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_FALSE(run.timedOut);
  // One line a unit on standard output.
  const std::regex pass(
      R"(^COM([12]): PASS  ATMega32 {1,2}VANTO2?  ATMega [0-9.]+, DSP/ARM [0-9a-z.]+  [0-9]+\.[0-9] s$)");
  std::map<std::string, int> passesByPort;
  for (const std::string& line : TextLines(run.out)) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, pass)) << line;
    if (!m.empty()) passesByPort["COM" + m[1].str()]++;
  }
  EXPECT_EQ(passesByPort, (std::map<std::string, int>{{"COM1", 2}, {"COM2", 1}})) << run.out;
  // A simulator that ends after its last run may still answer a search as it
  // goes; the passes and the record above count what was programmed.
  EXPECT_GE(CountOf(run.err, "COM1: unit connected (ATMega32  VANTO), programming"), 2u) << run.err;
  EXPECT_EQ(CountOf(run.err, "COM2: unit connected (ATMega32 VANTO2), programming"), 1u) << run.err;
  EXPECT_THAT(run.err, HasSubstr("passed 3, failed 0"));

  const std::vector<json> lines = JsonLines(ReadText(record));
  ASSERT_EQ(lines.size(), 3u) << ReadText(record);
  std::map<std::string, int> recordedByPort;
  for (const json& line : lines) {
    ASSERT_TRUE(line.is_object()) << line;
    recordedByPort[line.value("port", "?")]++;
    EXPECT_EQ(line["result"], "pass");
    EXPECT_EQ(line["target"], "dsp");
    EXPECT_EQ(line["operator"], "bob");
    EXPECT_EQ(line["images"].size(), 1u);
    EXPECT_EQ(line["generation"], line["port"] == "COM2" ? 2 : 1);
    EXPECT_TRUE(line["before"].is_null());
  }
  EXPECT_EQ(recordedByPort, passesByPort);

  const json second = StopSim("COM2");
  EXPECT_EQ(second["runs"], 1) << second;
  EXPECT_EQ(CountOf(sims["COM1"]->Err(), "dsp stage complete"), 2u);
}

// A fixture port that stays, where a unit arrives, is programmed, stays a
// while (and is not programmed again), leaves, and the next unit arrives. A
// second port whose device never answers only searches: nothing recorded,
// nothing counted.
TEST_F(StationTest, FixtureUnitProgrammedOnceWhileItStays) {
  // Away for longer than the station's second of unanswered searching.
  StartSim("COM3", {"--absent-ms", "2500", "--present-ms", "3000"});
  StartSim("COM4", {"--fault", "silent"});
  const std::string record = scratch.Path() + "/units.jsonl";

  StartStation({"--port", "COM3", "--port", "COM4", "--record", record, "--count", "2", "--target",
                "dsp", "--json"});
  const ChildResult run = station.Wait(kStationMs);

  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::vector<json> events = JsonLines(run.out);
  std::vector<json> units;
  for (const json& e : events)
    if (e.is_object() && e.value("event", "") == "unit") units.push_back(e);
  ASSERT_EQ(units.size(), 2u) << run.out;
  for (const json& unit : units) {
    EXPECT_EQ(unit["port"], "COM3");
    EXPECT_EQ(unit["result"], "pass");
    EXPECT_EQ(unit["record"]["identity"], "ATMega32  VANTO");
  }
  ASSERT_FALSE(events.empty());
  const json& summary = events.back();
  EXPECT_EQ(summary.value("event", ""), "summary");
  EXPECT_EQ(summary["passed"], 2);
  EXPECT_EQ(summary["failed"], 0);
  EXPECT_EQ(summary["exit"], 0);
  EXPECT_TRUE(summary["units_per_hour"].is_null());  // two units make no rate

  const std::vector<json> lines = JsonLines(ReadText(record));
  ASSERT_EQ(lines.size(), 2u) << ReadText(record);
  for (const json& line : lines) EXPECT_EQ(line["port"], "COM3");

  // The second run was the second unit's: the first was not programmed again
  // while it stayed.
  const std::string fixtureErr = sims["COM3"]->Err();
  const json fixture = StopSim("COM3");
  EXPECT_EQ(fixture["runs"], 2) << fixture;
  const size_t secondUnit = fixtureErr.find("unit 2 present");
  const size_t secondRun = fixtureErr.find("run 2 complete");
  ASSERT_NE(secondUnit, std::string::npos) << fixtureErr;
  EXPECT_LT(secondUnit, secondRun) << fixtureErr;
  EXPECT_EQ(CountOf(fixtureErr, "dsp stage complete"), 2u) << fixtureErr;

  // The silent port was searched through at least once ("No device found.").
  const json silent = StopSim("COM4");
  EXPECT_GE(Count(silent, "frames", "search"), kSilentSearchesMin) << silent;
}

// Units 1, 3 and 4 fail (the device refuses in the middle of the DSP),
// unit 2 passes: the station ends after the second failure in a row, with
// exit 1, and the CSV record holds all four.
TEST_F(StationTest, StopsAfterFailuresInARow) {
  StartSim("COM1", {"--replug-after-run", "200", "--fault", "refuse-identity-after-page=3",
                    "--fault-units", "1,3,4"});
  const std::string record = scratch.Path() + "/units.csv";

  StartStation({"--port", "COM1", "--record", record, "--stop-after-failures", "2", "--target",
                "dsp", "--json"});
  const ChildResult run = station.Wait(kStationMs);

  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  std::vector<std::string> results;
  std::vector<std::string> reasons;
  for (const json& e : JsonLines(run.out)) {
    ASSERT_TRUE(e.is_object()) << e;
    if (e.value("event", "") != "unit") continue;
    EXPECT_EQ(e["port"], "COM1");
    EXPECT_EQ(e["record"]["result"], e["result"]);
    results.push_back(e.value("result", ""));
    reasons.push_back(e.value("reason", ""));
  }
  EXPECT_EQ(results, (std::vector<std::string>{"fail", "pass", "fail", "fail"})) << run.out;
  const json summary = JsonLines(run.out).back();
  EXPECT_EQ(summary["passed"], 1) << summary;
  EXPECT_EQ(summary["failed"], 3) << summary;
  EXPECT_EQ(summary["exit"], 1) << summary;

  const std::vector<std::string> rows = TextLines(ReadText(record));
  ASSERT_EQ(rows.size(), 5u) << ReadText(record);
  const std::vector<std::string> header = CsvCells(rows[0]);
  const size_t result = std::find(header.begin(), header.end(), "result") - header.begin();
  const size_t reason = std::find(header.begin(), header.end(), "reason") - header.begin();
  ASSERT_LT(reason, header.size()) << rows[0];
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> cells = CsvCells(rows[i]);
    ASSERT_EQ(cells.size(), header.size()) << rows[i];
    EXPECT_EQ(cells[result], results[i - 1]);
    EXPECT_EQ(cells[reason], reasons[i - 1]);
    EXPECT_EQ(cells[reason].empty(), results[i - 1] == "pass") << rows[i];
  }
}

// The ATmega alone on a device that does not hear its first end marker:
// the unit is programmed, recorded and counted once, though it asks for the
// end page again after its run.
TEST_F(StationTest, AtmegaUnitThatAsksAgainIsCountedOnce) {
  StartSim("COM1", {"--fault", "lose-end=1", "--runs", "1"});
  const std::string record = scratch.Path() + "/units.jsonl";
  StartStation({"--port", "COM1", "--record", record, "--target", "atmega"});
  ASSERT_TRUE(station.WaitForOutput("PASS", kUnitMs, false)) << station.Err();
  // The device ends its run after a while without a search, then exits.
  ASSERT_TRUE(sims["COM1"]->WaitForOutput("run 1 complete", kUnitMs)) << sims["COM1"]->Err();
  sims["COM1"]->Wait(kSimStopMs);
  station.Signal(SIGTERM);
  const ChildResult run = station.Wait(kStationMs);

  EXPECT_EQ(run.exitCode, 143) << run.out << run.err;
  EXPECT_EQ(CountOf(run.out, "COM1: PASS"), 1u) << run.out;
  EXPECT_EQ(CountOf(run.err, "unit connected"), 1u) << run.err;
  EXPECT_THAT(run.err, HasSubstr("passed 1, failed 0"));
  const std::vector<json> lines = JsonLines(ReadText(record));
  ASSERT_EQ(lines.size(), 1u) << ReadText(record);
  EXPECT_EQ(lines[0]["result"], "pass");
  EXPECT_GE(lines[0]["resends"].get<int>(), 1);
  const json summary = json::parse(ReadText(dumps["COM1"] + "/summary.json"), nullptr, false);
  EXPECT_EQ(Count(summary, "stagesBegun", "atmega"), 1) << summary;
  EXPECT_EQ(Count(summary, "stagesCompleted", "atmega"), 1) << summary;
}

// A record that fails (a file size limit) stops new units; the station ends
// with exit 1 once the unit in progress has ended, and the file keeps only
// whole lines.
TEST_F(StationTest, FailingRecordStopsNewUnitsAndEndsWithOne) {
  StartSim("COM1", {"--replug-after-run", "300", "--runs", "3"});
  const std::string record = scratch.Path() + "/units.jsonl";
  std::string earlier;
  while (earlier.size() < 1'000'000) earlier += "{\"port\":\"COM9\",\"result\":\"pass\"}\n";
  {
    std::ofstream out(record);
    out << earlier;
  }
  ASSERT_EQ(station.Start("/usr/bin/prlimit",
                          {"--fsize=" + std::to_string(earlier.size() + 40), kCliPath, "station",
                           "--port", "COM1", "--record", record, "--target", "dsp"},
                          scratch.NewPath("station")),
            0);
  const ChildResult run = station.Wait(kStationMs);

  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(ReadText(record), earlier);
  EXPECT_THAT(run.err, HasSubstr("error: record: " + record + ": "));
  EXPECT_THAT(run.err, HasSubstr("; the result of COM1 was not recorded"));
  // The unit was programmed and shown; no second one was started.
  EXPECT_EQ(CountOf(run.out, "COM1: PASS"), 1u) << run.out;
  EXPECT_EQ(CountOf(run.err, "unit connected"), 1u) << run.err;
}

// A reader that goes away (the station piped into a program that ended):
// the station is not killed between two records, every unit is recorded,
// and the failed output makes the exit 1.
TEST_F(StationTest, ReaderThatWentAwayLosesNoRecord) {
  StartSim("COM1", {"--replug-after-run", "300", "--runs", "2"});
  const std::string record = scratch.Path() + "/units.jsonl";
  ASSERT_EQ(
      station.Start("/bin/bash",
                    {"-c", "\"$0\" \"$@\" | true; exit \"${PIPESTATUS[0]}\"", kCliPath, "station",
                     "--port", "COM1", "--record", record, "--count", "2", "--target", "dsp"},
                    scratch.NewPath("station")),
      0);
  const ChildResult run = station.Wait(kStationMs);

  EXPECT_EQ(run.exitCode, 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("standard output could not be written"));
  EXPECT_EQ(JsonLines(ReadText(record)).size(), 2u) << ReadText(record);
}

// Two names in the ports folder for one device are one port: the unit is
// programmed once, and the second name is noticed, not fought over.
TEST_F(StationTest, TwoNamesForOneDeviceAreOnePort) {
  StartSim("COM1", {"--runs", "1"});
  const std::string target = std::filesystem::read_symlink(scratch.PortLink("COM1")).string();
  std::filesystem::create_symlink(target, scratch.PortLink("COM2"));
  const std::string record = scratch.Path() + "/units.jsonl";
  StartStation({"--record", record, "--count", "1", "--target", "dsp"});
  const ChildResult run = station.Wait(kStationMs);

  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("COM2 and COM1 are the same device"));
  EXPECT_THAT(run.err, Not(HasSubstr("lock")));
  EXPECT_EQ(CountOf(run.err, "unit connected"), 1u) << run.err;
  EXPECT_EQ(JsonLines(ReadText(record)).size(), 1u) << ReadText(record);
}

// With --query-first, a port that goes while its status query waits for an
// answer: the next unit on that port is queried and programmed.
TEST_F(StationTest, PortGoneDuringTheQueryProgramsTheNextUnit) {
  StartSim("COM1", {"--fault", "silent"});
  const std::string record = scratch.Path() + "/units.jsonl";
  StartStation(
      {"--port", "COM1", "--record", record, "--query-first", "--count", "1", "--target", "dsp"});
  // The silent unit gets the status request (which waits 4 s for its
  // answer), then goes.
  ASSERT_TRUE(station.WaitForOutput("station: watching", kUnitMs)) << station.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const json first = StopSim("COM1");
  EXPECT_GE(Count(first, "frames", "statusRequest"), 1) << first;
  StartSim("COM1", {"--runs", "1"});
  const ChildResult run = station.Wait(kStationMs);

  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::vector<json> lines = JsonLines(ReadText(record));
  ASSERT_EQ(lines.size(), 1u) << ReadText(record);
  EXPECT_EQ(lines[0]["result"], "pass");
  EXPECT_TRUE(lines[0]["before"].is_object()) << lines[0];
}

}  // namespace

// Ports a running station holds for its units in progress (and one whose
// lock another program took) exist: `ports` lists them as in use by their
// holder and counts them.
TEST_F(StationTest, PortsHeldByARunningStationAreListedAsInUse) {
  // The units stay in progress while the list is taken.
  StartSim("COM1", {"--finish-ms", "60000"});
  StartSim("COM2", {"--generation", "2", "--finish-ms", "60000"});
  CChild& locked = StartSim("COM3", {});
  const std::string record = scratch.Path() + "/units.jsonl";
  StartStation({"--record", record, "--port", "COM1", "--port", "COM2"});
  for (const char* port : {"COM1", "COM2"})
    ASSERT_TRUE(station.WaitForOutput(std::string(port) + ": unit connected", kUnitMs))
        << station.Err();
  const std::string lockedPath = TextLines(locked.Out()).front();
  const int fd = open(lockedPath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);

  const ChildResult ports = RunCli(scratch, {"ports"});
  close(fd);
  EXPECT_EQ(ports.exitCode, 0) << ports.err;
  const std::vector<std::string> rows = TextLines(ports.out);
  ASSERT_EQ(rows.size(), 3u) << ports.out;
  const std::string byStation = "\tin use by " + std::to_string(station.Pid()) + " (qx4400-cli)";
  for (const char* port : {"COM1", "COM2"})
    EXPECT_THAT(
        rows, testing::Contains(port + ("\t" + TextLines(sims[port]->Out()).front()) + byStation));
  const std::string self = TextLines(ReadText("/proc/self/comm")).front();
  EXPECT_EQ(rows[2],
            "COM3\t" + lockedPath + "\tin use by " + std::to_string(getpid()) + " (" + self + ")");
  EXPECT_EQ(ports.err, "3 serial ports are in use by other programs\n");

  station.Signal(SIGINT);
  station.Wait(kStationMs);
}
