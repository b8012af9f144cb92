// qx4400-cli program with several --port at once, against one qx4400-sim per
// port: every device programmed, one record line per unit that matches what
// the device ended up with, and a failing port that disturbs no other.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "CsvCells.h"
#include "E2eSupport.h"
#include "records/UnitRecord.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using namespace e2e;
using nlohmann::json;

// The tests run the command-line program as a child process against simulated devices and compare
// three accounts of the same run: its output and exit code, the record file it writes, and the
// bytes each device dumped. The fixture holds the scratch directory and a map of running
// simulators keyed by port name, which is also the key for record lines and events. A test starts
// the simulators first, then runs the program, then reads the results. Where dumps are read,
// WaitForStages comes first, because a device may still be writing when the program has ended.
constexpr int kStageMs = 30'000;  // bound for a device to finish writing a stage's dump

// Wall-clock time, not a steady clock, because the result is compared with the UTC time written in
// a record. The fraction of a second is kept, so callers must allow for records that hold whole
// seconds.
double EpochNowForTest() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The record's lines by port.
std::map<std::string, json> RecordByPort(const std::string& path) {
  // A later line for the same port replaces the earlier one, so the map's size cannot show a
  // duplicate; a test that cares must count the file's lines as well. An object without a port
  // lands under "?", where it makes the size wrong instead of vanishing.
  std::map<std::string, json> byPort;
  for (const json& line : JsonLines(ReadText(path)))
    if (line.is_object()) byPort[line.value("port", "?")] = line;
  return byPort;
}

// Hashes only the first `length` bytes, so whatever follows the image in a dump does not count.
// The length is checked first because the view would otherwise reach past the vector. The message
// returned for a short dump can never equal a hex digest, so the caller's comparison fails and
// shows the reason.
std::string Sha256Prefix(const std::vector<uint8_t>& bytes, size_t length) {
  if (length > bytes.size()) return "(dump shorter than " + std::to_string(length) + " bytes)";
  return QCryptographicHash::hash(QByteArrayView(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<qsizetype>(length)),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

struct Device {
  std::string port;
  int generation;
  int address;  // what its replies carry
  // Each entry is passed on as one --fault option; an empty list gives a device that works
  // normally.
  std::vector<std::string> faults;
};

// The texts are compared exactly, including the two spaces in the first-generation one. Any
// generation other than 2 gets that text.
const char* IdentityOf(int generation) {
  return generation == 2 ? "ATMega32 VANTO2" : "ATMega32  VANTO";
}

class ProductionTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test works without its
  // scratch directory.
  void SetUp() override { ASSERT_TRUE(scratch.Ok()); }

  void StartSims(const std::vector<Device>& devices) {
    for (const Device& d : devices) {
      auto sim = std::make_unique<CSim>(scratch, d.port);
      // For example, {"COM2", 2, 1, {"silent"}} becomes --generation 2 --address 1 --finish-ms 100
      // --fault silent.
      std::vector<std::string> options{"--generation", std::to_string(d.generation),
                                       "--address",    std::to_string(d.address),
                                       "--finish-ms",  "100"};
      for (const std::string& fault : d.faults) {
        options.push_back("--fault");
        options.push_back(fault);
      }
      ASSERT_EQ(sim->Start(options), 0) << sim->Err();
      // Stored only after Start has returned 0, so an entry made here stands for a device that is
      // running. The map owns it until the fixture is destroyed after the test.
      sims[d.port] = std::move(sim);
    }
  }

  // One image entry of a record line checked against the device's dump.
  void ExpectImage(const json& image, const CSim& sim, int slot) {
    const ImageInfo* info = FindImage(slot);
    ASSERT_NE(info, nullptr);
    const char* processor = info->processor == Processor::ATmega ? "ATMega"
                            : info->processor == Processor::DSP  ? "DSP"
                                                                 : "ARM";
    EXPECT_EQ(image.value("processor", ""), processor);
    EXPECT_EQ(image.value("bytes", size_t{0}), static_cast<size_t>(info->length));
    // The hash in the record is held against what the device stored, not against the image file,
    // so a record that merely repeats what was meant to be sent does not pass if the device got
    // something else.
    const std::vector<uint8_t> dump = ReadBytes(sim.DumpDir() + "/" + DumpFileName(slot));
    EXPECT_EQ(image.value("sha256", ""), Sha256Prefix(dump, static_cast<size_t>(info->length)))
        << "slot " << slot;
  }

  CScratch scratch;
  std::map<std::string, std::unique_ptr<CSim>> sims;
};

// The addresses 1, 1, 5 and 9 come back in the records' address field. COM1 and COM2 share address
// 1 on purpose of the data: a unit is told apart by its port, not its address.
const std::vector<Device> kFourDevices = {
    {"COM1", 1, 1, {}}, {"COM2", 2, 1, {}}, {"COM3", 1, 5, {}}, {"COM4", 2, 9, {}}};

// Four devices of both generations in one command: every dump equals its
// image, every record line names its unit and hashes what it received.
// Then the ATmega alone, recorded as CSV, on the same devices.
TEST_F(ProductionTest, FourPortsProgrammedAndRecorded) {
  StartSims(kFourDevices);
  const std::string record = scratch.Path() + "/units.jsonl";
  // Taken before the child starts, so it is a lower bound for every start time in the record.
  const double before = EpochNowForTest();

  // The quotes in the operator's name must survive JSON escaping; the record check below expects
  // the same text back.
  const ChildResult run =
      RunCli(scratch, {"program", "--port", "COM1", "--port", "COM2", "--port", "COM3", "--port",
                       "COM4", "--record", record, "--operator", "line \"4\" operator"});

  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_FALSE(run.timedOut);
  EXPECT_THAT(run.err, HasSubstr("passed 4, failed 0"));
  // Plain output: the firmware banner once, for all ports, without a port
  // name; then every line says whose it is.
  const std::regex marked("^COM[1-4]: .*");
  const std::vector<std::string> out = TextLines(run.out);
  // Everything before the first marked line counts as banner. An unmarked line further down is
  // therefore not taken for banner but fails the loop over the rest.
  const auto firstMarked = std::find_if(out.begin(), out.end(), [&](const std::string& line) {
    return std::regex_match(line, marked);
  });
  const std::vector<std::string> banner(out.begin(), firstMarked);
  ASSERT_FALSE(banner.empty()) << run.out;
  EXPECT_EQ(banner.front(), " Available firmware versions:");
  EXPECT_THAT(banner, Contains(HasSubstr("ATMega 1.5.7;   DSP 2.4.c")));
  EXPECT_EQ(CountOf(run.out, "Available firmware versions:"), 1u) << run.out;
  for (auto line = firstMarked; line != out.end(); ++line)
    EXPECT_TRUE(std::regex_match(*line, marked)) << *line;
  for (const Device& d : kFourDevices) {
    // Only the presence of each line is checked, with its port in front and its line end behind,
    // since lines of different ports may come in any order between each other.
    const std::vector<std::string> log = SuccessLog(d.generation, Target::Automatic);
    for (const std::string& line : log)
      EXPECT_THAT(run.out, HasSubstr(d.port + ": " + line + "\n"));
  }

  for (const Device& d : kFourDevices) {
    SCOPED_TRACE(d.port);
    CSim& sim = *sims[d.port];
    // The count of stages runs on over the simulator's life: 2 after this automatic run, and 3
    // after the ATmega-only run further down.
    ASSERT_TRUE(sim.WaitForStages(2, kStageMs)) << sim.Err();
    const std::vector<int> programmed = ProgrammedSlots(d.generation, Target::Automatic);
    for (int slot : programmed) EXPECT_EQ(sim.CheckDump(slot), "") << "slot " << slot;
  }

  const std::map<std::string, json> lines = RecordByPort(record);
  // Counts raw lines because the map folds duplicates: two lines for COM1 would make 5 lines but
  // still 4 keys.
  EXPECT_EQ(TextLines(ReadText(record)).size(), 4u);
  ASSERT_EQ(lines.size(), 4u) << ReadText(record);
  for (const Device& d : kFourDevices) {
    SCOPED_TRACE(d.port);
    ASSERT_EQ(lines.count(d.port), 1u);
    const json& r = lines.at(d.port);
    const CSim& sim = *sims[d.port];
    EXPECT_EQ(r.value("device", ""), sim.SlavePath());
    EXPECT_EQ(r.value("identity", ""), IdentityOf(d.generation));
    EXPECT_EQ(r["generation"], d.generation);
    EXPECT_EQ(r["address"], d.address);
    EXPECT_EQ(r["target"], "auto");
    // Null because this run does not ask for --query-first.
    EXPECT_TRUE(r["before"].is_null());
    EXPECT_EQ(r["result"], "pass");
    EXPECT_EQ(r["reason"], "");
    EXPECT_EQ(r["operator"], "line \"4\" operator");
    EXPECT_EQ(r["firmware"], "stand-in");
    const json expectedAfter = d.generation == 2 ? json{{"atmega", "2.0.1"}, {"dsp_arm", "2.0.5"}}
                                                 : json{{"atmega", "1.5.7"}, {"dsp_arm", "2.4.c"}};
    EXPECT_EQ(r["expected"], expectedAfter);
    // Compared key by key, unlike `expected`, because `after` also carries voltage and tuning.
    EXPECT_EQ(r["after"]["atmega"], expectedAfter["atmega"]);
    EXPECT_EQ(r["after"]["dsp_arm"], expectedAfter["dsp_arm"]);
    EXPECT_EQ(r["after"]["voltage"], 3100);
    EXPECT_EQ(r["after"]["tuning"], 42);
    EXPECT_GT(r.value("duration_s", 0.0), 0.0);
    // Started within this test, to the second.
    std::tm tm{};
    const std::string time = r.value("time", "");
    // A missing time gives an empty string, which strptime rejects, so the test stops here. timegm
    // then reads the fields as UTC, whatever the machine's time zone.
    ASSERT_NE(strptime(time.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr) << time;
    const double started = static_cast<double>(timegm(&tm));
    // The record has whole seconds. If `before` is 1000.7 and the unit starts at 1000.9, the
    // record can say 1000; rounding the bound down to 1000 lets that pass.
    EXPECT_GE(started, std::floor(before));
    EXPECT_LE(started, EpochNowForTest());
    const std::vector<int> programmed = ProgrammedSlots(d.generation, Target::Automatic);
    // The sizes must match before the entries are paired by index. The pairing also requires the
    // record to list images in the order of ProgrammedSlots.
    ASSERT_EQ(r["images"].size(), programmed.size());
    for (size_t i = 0; i < programmed.size(); ++i) ExpectImage(r["images"][i], sim, programmed[i]);
  }

  // The ATmega alone, recorded as CSV.
  const std::string csv = scratch.Path() + "/units.csv";
  const ChildResult again =
      RunCli(scratch, {"program", "--port", "COM1", "--port", "COM2", "--port", "COM3", "--port",
                       "COM4", "--target", "atmega", "--record", csv});
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  const std::vector<std::string> rows = TextLines(ReadText(csv));
  // One header row and four units.
  ASSERT_EQ(rows.size(), 5u) << ReadText(csv);
  const std::vector<std::string> header = CsvCells(rows[0]);
  ASSERT_EQ(header, RecordFieldNames()) << rows[0];
  // Turns a field name into a cell index. A name not in the header gives header.size(), one past
  // the last cell, so use only names the header holds.
  const auto column = [&header](const std::string& name) {
    return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  std::set<std::string> ports;
  for (size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> cells = CsvCells(rows[i]);
    ASSERT_EQ(cells.size(), header.size()) << rows[i];
    const std::string port = cells[column("port")];
    SCOPED_TRACE(port);
    // Checked before the lookup because operator[] would add a null simulator for an unknown port.
    // It also ensures that the search in kFourDevices finds an entry, as the simulators were
    // started from that list.
    ASSERT_EQ(sims.count(port), 1u);
    ports.insert(port);
    const Device& d = *std::find_if(kFourDevices.begin(), kFourDevices.end(),
                                    [&](const Device& each) { return each.port == port; });
    CSim& sim = *sims[port];
    ASSERT_TRUE(sim.WaitForStages(3, kStageMs)) << sim.Err();
    const int slot = ProgrammedSlots(d.generation, Target::Atmega)[0];
    EXPECT_EQ(sim.CheckDump(slot), "");
    EXPECT_EQ(cells[column("identity")], IdentityOf(d.generation));
    EXPECT_EQ(cells[column("generation")], std::to_string(d.generation));
    EXPECT_EQ(cells[column("target")], "atmega");
    EXPECT_EQ(cells[column("result")], "pass");
    // The images cell holds JSON as text. With exceptions off, malformed text gives a discarded
    // value, which is not an array and fails the next check instead of throwing.
    const json images = json::parse(cells[column("images")], nullptr, false);
    ASSERT_TRUE(images.is_array() && images.size() == 1u) << cells[column("images")];
    ExpectImage(images[0], sim, slot);
  }
  // Four rows with four different ports mean that each port has exactly one row.
  EXPECT_EQ(ports.size(), 4u);
}

// A silent device and one that hangs up in the middle fail; the two others
// pass all the same. JSON events name their port, one end per port, then
// the summary.
TEST_F(ProductionTest, FailingPortsDisturbNoOther) {
  StartSims({{"COM1", 1, 1, {}},
             {"COM2", 2, 1, {"silent"}},
             {"COM3", 1, 1, {"hangup-after-page=20"}},
             {"COM4", 2, 1, {}}});
  const std::string record = scratch.Path() + "/units.jsonl";

  const ChildResult run =
      RunCli(scratch, {"program", "--port", "COM1", "--port", "COM2", "--port", "COM3", "--port",
                       "COM4", "--target", "atmega", "--json", "--record", record});

  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  const std::vector<json> events = JsonLines(run.out);
  ASSERT_FALSE(events.empty());
  // Keeps a list per port, not just the last event, so that a second end event for a port shows up
  // in the size check.
  std::map<std::string, std::vector<json>> ends;
  // The banner first, once for all ports: log events without a port; every
  // other event names its port.
  size_t i = 0;
  for (; i < events.size() && events[i].is_object() && !events[i].contains("port"); ++i)
    EXPECT_EQ(events[i].value("event", ""), "log") << events[i];
  EXPECT_GT(i, 0u);
  EXPECT_EQ(events[0].value("text", ""), " Available firmware versions:\n");
  // `i` goes on from where the banner stopped. The last event is left out because it is the
  // summary, which belongs to no port and is compared whole below.
  for (; i + 1 < events.size(); ++i) {
    const json& e = events[i];
    ASSERT_TRUE(e.is_object()) << e;
    EXPECT_TRUE(e.contains("port")) << e;
    if (e.value("event", "") == "end") ends[e.value("port", "?")].push_back(e);
  }
  EXPECT_EQ(events.back(), (json{{"event", "summary"}, {"passed", 2}, {"failed", 2}, {"exit", 1}}));
  ASSERT_EQ(ends.size(), 4u);
  for (const auto& [port, list] : ends) EXPECT_EQ(list.size(), 1u) << port;
  for (const char* port : {"COM1", "COM4"}) {
    EXPECT_EQ(ends[port][0]["outcome"], "success") << port;
    EXPECT_EQ(ends[port][0]["exit"], 0) << port;
  }
  for (const char* port : {"COM2", "COM3"}) {
    EXPECT_EQ(ends[port][0]["outcome"], "failure") << port;
    EXPECT_EQ(ends[port][0]["exit"], 1) << port;
  }
  EXPECT_EQ(ends["COM2"][0]["text"], "No device found.");

  // The passing devices have their images.
  for (const char* port : {"COM1", "COM4"}) {
    CSim& sim = *sims[port];
    ASSERT_TRUE(sim.WaitForStages(1, kStageMs)) << sim.Err();
    // One side is made a std::string so that the text is compared, not the pointers. COM1 is the
    // first-generation device of the two, COM4 the second.
    EXPECT_EQ(
        sim.CheckDump(ProgrammedSlots(port == std::string("COM1") ? 1 : 2, Target::Atmega)[0]), "")
        << port;
  }

  const std::map<std::string, json> lines = RecordByPort(record);
  ASSERT_EQ(lines.size(), 4u) << ReadText(record);
  EXPECT_EQ(lines.at("COM1")["result"], "pass");
  EXPECT_EQ(lines.at("COM4")["result"], "pass");
  const json& silent = lines.at("COM2");
  EXPECT_EQ(silent["result"], "fail");
  EXPECT_EQ(silent["reason"], "No device found.");
  // The device never answered, so nothing about it is known: the identity is empty, and generation
  // and versions are null.
  EXPECT_EQ(silent["identity"], "");
  EXPECT_TRUE(silent["generation"].is_null());
  EXPECT_TRUE(silent["after"].is_null());
  const json& cut = lines.at("COM3");
  EXPECT_EQ(cut["result"], "fail");
  // The record and the end event must give the same reason; the next check rules out that both are
  // merely empty.
  EXPECT_EQ(cut["reason"], ends["COM3"][0]["text"]);
  EXPECT_NE(cut["reason"], "");
  // This device hung up only after page 20, when it had already identified itself, so its failed
  // record still names it.
  EXPECT_EQ(cut["identity"], IdentityOf(1));
}

// --query-first: the versions before programming go into the record, then
// each device is programmed right after its query.
TEST_F(ProductionTest, QueryFirstRecordsVersionsBefore) {
  const std::vector<Device> devices = {
      {"COM1", 1, 1, {}}, {"COM2", 2, 1, {}}, {"COM3", 1, 1, {}}, {"COM4", 2, 1, {}}};
  for (const Device& d : devices) {
    auto sim = std::make_unique<CSim>(scratch, d.port);
    // An ARM image records no version, so a second-generation device goes on
    // reporting what it was told: it keeps the versions of its own firmware.
    std::vector<std::string> args = {"--generation", std::to_string(d.generation), "--finish-ms",
                                     "100"};
    // 1.2.3 and 4.5.6 differ from the image versions 1.5.7 and 2.4.c, so a value read before
    // programming cannot be mistaken for one read after.
    if (d.generation == 1) args.insert(args.end(), {"--versions", "1.2.3,4.5.6"});
    ASSERT_EQ(sim->Start(args), 0) << sim->Err();
    sims[d.port] = std::move(sim);
  }
  const std::string record = scratch.Path() + "/units.jsonl";

  const ChildResult run =
      RunCli(scratch, {"program", "--port", "COM1", "--port", "COM2", "--port", "COM3", "--port",
                       "COM4", "--target", "dsp", "--query-first", "--record", record});

  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  const std::map<std::string, json> lines = RecordByPort(record);
  ASSERT_EQ(lines.size(), devices.size()) << ReadText(record);
  for (const Device& d : devices) {
    SCOPED_TRACE(d.port);
    const json& r = lines.at(d.port);
    // Used for both `before` and `after`, since --target dsp leaves the ATmega alone.
    const char* atmega = d.generation == 1 ? "1.2.3" : "2.0.1";
    EXPECT_EQ(r["result"], "pass") << r["reason"];
    EXPECT_EQ(r["before"],
              (json{{"atmega", atmega}, {"dsp_arm", d.generation == 1 ? "4.5.6" : "2.0.5"}}));
    // The ATmega kept what it had; the DSP/ARM has the image sent.
    ASSERT_TRUE(r["after"].is_object()) << r;
    EXPECT_EQ(r["after"]["atmega"], atmega);
    // A first-generation device goes from 4.5.6 to 2.4.c. A second-generation one reads 2.0.5 both
    // times, so only the first generation shows a change here.
    EXPECT_EQ(r["after"]["dsp_arm"], d.generation == 2 ? "2.0.5" : "2.4.c");
    EXPECT_EQ(r["expected"]["dsp_arm"], r["after"]["dsp_arm"]);
    // Null because no ATmega image was sent, so there is no version to expect.
    EXPECT_TRUE(r["expected"]["atmega"].is_null());
  }
}

// Only a port that cannot be opened: exit 2, and the other device is
// programmed all the same; the missing port has no unit to record.
TEST_F(ProductionTest, PortThatCannotBeOpenedAloneGivesTwo) {
  // Only COM1 gets a simulator; COM7 is named on the command line with nothing behind it.
  StartSims({{"COM1", 2, 1, {}}});
  const std::string record = scratch.Path() + "/units.jsonl";

  const ChildResult run = RunCli(scratch, {"program", "--port", "COM1", "--port", "COM7",
                                           "--target", "atmega", "--json", "--record", record});

  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  std::map<std::string, json> ends;
  for (const json& e : JsonLines(run.out))
    if (e.is_object() && e.value("event", "") == "end") ends[e.value("port", "?")] = e;
  EXPECT_EQ(ends["COM1"]["outcome"], "success");
  EXPECT_EQ(ends["COM7"]["outcome"], "port-unavailable");
  // The last event is the summary, and its exit value must equal the process's own exit code.
  EXPECT_EQ(JsonLines(run.out).back()["exit"], 2);
  ASSERT_TRUE(sims["COM1"]->WaitForStages(1, kStageMs));
  EXPECT_EQ(sims["COM1"]->CheckDump(IMAGE_ATMEGA_V2), "");
  const std::map<std::string, json> lines = RecordByPort(record);
  EXPECT_EQ(lines.size(), 1u) << ReadText(record);
  EXPECT_EQ(lines.count("COM1"), 1u);
}

}  // namespace
