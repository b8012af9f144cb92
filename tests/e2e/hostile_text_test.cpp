// A unit whose identity carries terminal escapes (a window title, a cursor
// move, a C1 CSI as UTF-8 and as a raw byte, DEL): the loader refuses it,
// logs "Invalid Device!", records it, and prints nothing a terminal obeys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CsvCells.h"
#include "E2eSupport.h"

namespace {

using ::testing::HasSubstr;
using namespace e2e;

constexpr int kStationMs = 60'000;

const std::string kIdentity =
    "ATMega32\x1b]0;owned\x07 \x1b[2A\xc2\x9b"
    "2J\x9b\x7f"
    "VANTO V\xc3\xa2nt\xc3\xb4 \xe6\x97\xa5\xe6\x9c\xac";
// As a terminal shows it, and as a CSV cell holds it.
const std::string kShown =
    "ATMega32\\x1b]0;owned\\x07 \\x1b[2A\\x9b2J\xef\xbf\xbd\\x7f"
    "VANTO V\xc3\xa2nt\xc3\xb4 \xe6\x97\xa5\xe6\x9c\xac";
// As the JSON record keeps it: exact, with the stray byte replaced.
const std::string kRecorded =
    "ATMega32\x1b]0;owned\x07 \x1b[2A\xc2\x9b"
    "2J\xef\xbf\xbd\x7f"
    "VANTO V\xc3\xa2nt\xc3\xb4 \xe6\x97\xa5\xe6\x9c\xac";

struct HostileCase {
  const char* name;
  std::vector<std::string> args;
  const char* record;  // file name in the scratch folder
  int exitCode;
  std::string says;       // on standard output
  std::string errorSays;  // on standard error; "" for no check
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileIdentityTest : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch.Ok()); }
  CScratch scratch;
};

TEST_P(HostileIdentityTest, IsShownNeverObeyedAndRecorded) {
  const HostileCase& c = GetParam();
  CSim sim{scratch};
  ASSERT_EQ(sim.Start({"--fault", "identity=" + kIdentity}), 0) << sim.Err();
  const std::string record = scratch.Path() + "/" + c.record;
  std::vector<std::string> args = c.args;
  args.insert(args.end(), {"--port", "COM1", "--record", record});
  const ChildResult run = RunCli(scratch, args, kStationMs);

  EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
  EXPECT_EQ(ObeyedByte(run.out), "");
  EXPECT_EQ(ObeyedByte(run.err), "");
  EXPECT_THAT(run.out, HasSubstr(c.says));
  if (!c.errorSays.empty()) {
    EXPECT_THAT(run.err, HasSubstr(c.errorSays));
  }

  const std::vector<std::string> lines = TextLines(ReadText(record));
  if (std::string(c.record).ends_with(".csv")) {
    EXPECT_EQ(ObeyedByte(ReadText(record)), "");
    ASSERT_EQ(lines.size(), 2u) << ReadText(record);
    const std::vector<std::string> header = CsvCells(lines[0]);
    const std::vector<std::string> row = CsvCells(lines[1]);
    ASSERT_EQ(row.size(), header.size()) << lines[1];
    const auto column = [&](const char* name) {
      return row[static_cast<size_t>(std::find(header.begin(), header.end(), name) -
                                     header.begin())];
    };
    EXPECT_EQ(column("identity"), kShown);
    EXPECT_EQ(column("result"), "fail");
    EXPECT_EQ(column("reason"), "Invalid Device!");
  } else {
    ASSERT_EQ(lines.size(), 1u) << ReadText(record);
    const nlohmann::json line = nlohmann::json::parse(lines[0], nullptr, false);
    ASSERT_TRUE(line.is_object()) << lines[0];
    EXPECT_EQ(line["identity"], kRecorded);
    EXPECT_EQ(line["result"], "fail");
    EXPECT_EQ(line["reason"], "Invalid Device!");
  }
  sim.Stop();
}

const HostileCase kHostileCases[] = {
    {"Program", {"program", "--target", "atmega"}, "units.csv", 1, "\nInvalid Device!\n", ""},
    {"ProgramJson",
     {"program", "--target", "atmega", "--json"},
     "units.jsonl",
     1,
     "\"text\":\"Invalid Device!\"",
     ""},
    {"Station",
     {"station", "--count", "1", "--target", "atmega"},
     "units.csv",
     1,
     "COM1: FAIL  " + kShown + "  Invalid Device!  ",
     "COM1: unit connected (" + kShown + "), programming\n"},
    {"StationJson",
     {"station", "--count", "1", "--target", "atmega", "--json"},
     "units.jsonl",
     1,
     "\"reason\":\"Invalid Device!\"",
     ""},
};
INSTANTIATE_TEST_SUITE_P(FrontEnds, HostileIdentityTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
