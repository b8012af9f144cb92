// Serial numbers at the station engine, on a virtual clock: scans bound to
// units in the order they appear or to one port's next unit, a required
// serial that makes the unit wait, and the scans refused before any unit
// is programmed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "StationRig.h"
#include "VirtualLine.h"
#include "line/Station.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class StationSerialsTest : public StationRigTest {
 protected:
  void Listen() override {
    handlers.unit = [this](const StationPort& port, const UnitRecord& record) {
      units.push_back({port.name, record.passed, record.serial});
    };
    handlers.notice = [this](const std::string& port, const std::string& text) {
      notices.push_back(port.empty() ? text : port + ": " + text);
    };
  }

  const StationPort* PortOf(const std::string& name) {
    for (const StationPort* port : station->Ports())
      if (port->name == name) return port;
    return nullptr;
  }

  std::vector<nlohmann::json> Records() {
    std::ifstream in(options.recordPath);
    std::vector<nlohmann::json> records;
    for (std::string line; std::getline(in, line);) records.push_back(nlohmann::json::parse(line));
    return records;
  }

  struct Unit {
    std::string port;
    bool passed;
    std::optional<std::string> serial;
  };

  std::vector<Unit> units;
  std::vector<std::string> notices;
};

// Read from a file before the units come: each serial goes to the next unit
// that appears, whichever port it is on; a unit after the last serial is
// programmed without one (no job asks for one).
TEST_F(StationSerialsTest, QueuedSerialsGoToTheUnitsInTheOrderTheyAppear) {
  options.ports = {"COM1", "COM2"};
  Arm();
  EXPECT_EQ(station->Scan("SN-A\r\n"), "");  // a scanner's line end is no part of it
  EXPECT_EQ(station->Scan("SN-B"), "");
  loop->Plug("COM2");
  loop->Advance(60'000);
  loop->Plug("COM1");
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].port, "COM2");
  EXPECT_EQ(units[0].serial, "SN-A");
  EXPECT_EQ(units[1].port, "COM1");
  EXPECT_EQ(units[1].serial, "SN-B");
  EXPECT_TRUE(station->QueuedSerials().empty());

  loop->Unplug("COM1");
  loop->Advance(2'000);
  loop->Plug("COM1");
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_TRUE(units[2].passed);
  EXPECT_EQ(units[2].serial, std::nullopt);
  const std::vector<nlohmann::json> records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["serial"], "SN-A");
  EXPECT_TRUE(records[2]["serial"].is_null());
}

// The window's scan: bound to the port chosen, shown on its tile before the
// unit is there, and gone with Esc (ClearScan) without reaching any unit.
TEST_F(StationSerialsTest, AScanForOnePortIsShownOnItsTileAndCanBeCleared) {
  options.ports = {"COM1", "COM2"};
  Arm();
  ASSERT_EQ(station->Scan("SN-WRONG", "COM1"), "");
  EXPECT_EQ(PortOf("COM1")->serial, "SN-WRONG");
  station->ClearScan("COM1");
  EXPECT_EQ(PortOf("COM1")->serial, "");
  ASSERT_EQ(station->Scan("SN-1", "COM1"), "");
  loop->Plug("COM2");  // another port's unit does not take it
  loop->Advance(60'000);
  loop->Plug("COM1");
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].port, "COM2");
  EXPECT_EQ(units[0].serial, std::nullopt);
  EXPECT_EQ(units[1].serial, "SN-1");
  EXPECT_EQ(station->Scan("SN-2", "COM7"), "COM7 is not watched");
}

// A job that requires a serial: the unit that appears without one gets no
// byte of firmware and waits, said once; it starts when its serial is scanned.
TEST_F(StationSerialsTest, ARequiredSerialMissingMakesTheUnitWaitUntilItIsScanned) {
  options.job = RecordJob{"job-1", "Order 4711", "L1", "", ""};
  options.serials.required = true;
  Arm();
  SimDevice& device = loop->Plug("COM1");
  loop->Advance(20'000);
  EXPECT_TRUE(units.empty());
  EXPECT_EQ(device.Counts().halfPagesWritten[PROC_ATMEGA], 0u);
  const StationPort* port = PortOf("COM1");
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(port->needsSerial);
  EXPECT_EQ(port->status, "scan the serial of the unit on COM1");
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "scan the serial of the unit on COM1"), 1);
  EXPECT_TRUE(Records().empty());

  // Scanned for no port in particular: the waiting unit takes it.
  ASSERT_EQ(station->Scan("SN10004711"), "");
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_TRUE(units[0].passed);
  EXPECT_EQ(units[0].serial, "SN10004711");
  EXPECT_FALSE(PortOf("COM1")->needsSerial);
  EXPECT_EQ(device.Counts().stagesCompleted[PROC_DSP], 1u);
}

// Each refusal comes before any unit is programmed, with its line; a scan
// that is refused is not kept for any unit.
TEST_F(StationSerialsTest, ScansBreakingTheJobsRulesAreRefusedWithTheirLine) {
  // A pass under this job and one under another, in the station's record.
  {
    std::ofstream out(options.recordPath);
    out << R"({"unit_id":"a1","serial":"SN10004711","time":"2026-12-30T09:14:03Z","station":"line1-st2","result":"pass","job":{"job_id":"job-1","name":"Order 4711","lot":"L1"}})"
        << "\n"
        << R"({"unit_id":"a2","serial":"SN10004712","time":"2027-01-01T09:20:00Z","station":"line1-st2","result":"pass","job":{"job_id":"job-0","name":"Order 4700","lot":"L0"}})"
        << "\n"
        << R"({"unit_id":"a3","serial":"SN10004713","time":"2027-01-01T09:30:00Z","station":"line1-st2","result":"fail","job":{"job_id":"job-1","name":"Order 4711","lot":"L1"}})"
        << "\n";
  }
  options.job = RecordJob{"job-1", "Order 4711", "L1", "", ""};
  options.serials.pattern = "SN[0-9]{8}";
  options.ports = {"COM1", "COM2"};
  Arm();
  const struct {
    const char* scan;
    const char* port;
    const char* refusal;  // a part of it; "" when taken
  } cases[] = {
      {"SN1000471", "", "the serial \"SN1000471\" does not match the job's pattern SN[0-9]{8}"},
      {"xSN10004714", "", "does not match"},        // anchored: a match inside is none
      {"SN1000\x1b[2J47", "", "SN1000\\x1b[2J47"},  // the scan shown escaped
      {"SN10004711", "",
       "SN10004711 passed on station line1-st2 at 2026-12-30 09:14; "
       "this job allows no rework"},
      {"SN10004712", "COM1", ""},  // passed under another job
      {"SN10004712", "COM2", "SN10004712 is already scanned for the unit on COM1"},
      {"SN10004713", "", ""},  // failed before: may be tried again
      {"SN10004713", "", "SN10004713 is already scanned for the next unit"},
  };
  for (const auto& c : cases) {
    const std::string refusal = station->Scan(c.scan, c.port);
    if (std::string(c.refusal).empty())
      EXPECT_EQ(refusal, "") << c.scan;
    else
      EXPECT_THAT(refusal, HasSubstr(c.refusal)) << c.scan;
  }
  EXPECT_EQ(station->QueuedSerials(), std::deque<std::string>{"SN10004713"});

  // With rework allowed the passed serial is taken, and its unit programmed.
  station->Stop("interrupted");
  options.serials.rework = true;
  station->SetOptions(options);
  station->Arm();
  EXPECT_EQ(station->Scan("SN10004711", "COM2"), "");
  loop->Plug("COM2");
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].serial, "SN10004711");
}

// A pass on this station counts at once: the same serial again is refused
// under a job without rework, and its unit left alone.
TEST_F(StationSerialsTest, ASerialThatPassedHereIsRefusedTheSecondTime) {
  options.job = RecordJob{"job-1", "Order 4711", "L1", "", ""};
  Arm();
  ASSERT_EQ(station->Scan("SN1"), "");
  loop->Plug("COM1");
  loop->Advance(60'000);
  ASSERT_EQ(units.size(), 1u);
  ASSERT_TRUE(units[0].passed);
  const std::string refusal = station->Scan("SN1");
  EXPECT_THAT(refusal, HasSubstr("SN1 passed on station "));
  // Today's pass is named by its time of day alone.
  EXPECT_THAT(refusal,
              ::testing::MatchesRegex(
                  "SN1 passed on station .* at [0-9]{2}:[0-9]{2}; this job allows no rework"));
  EXPECT_THAT(notices, ::testing::Contains(refusal));
}

}  // namespace
