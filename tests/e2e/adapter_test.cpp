// Automatic Updates behind each simulated USB serial adapter, both
// generations side by side in one command line: every run succeeds, the
// dumps equal the images, and the loader's own timers resend nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "E2eSupport.h"

using namespace e2e;
using ::testing::HasSubstr;

namespace {

struct Behind {
  const char* adapter;
  int generation;
  // The median delay the loader measures: above minMs, at most maxMs. The
  // link is named slow above 4 ms: FTDI at its default timer (about 8.5 ms
  // on average), not at 1 ms. The others hold a reply for 1 to 3 or 4 ms,
  // then the next 1 ms frame takes it, and the answer waits for a frame too.
  double minMs, maxMs;
  // Named slow or not; none for a CDC-ACM device, whose typical flush of up
  // to 4 ms and the two frames put it at the 4 ms mark.
  std::optional<bool> slow;
};

const Behind kLines[] = {
    {"ftdi", 1, 4.0, 12.0, true},   {"ftdi", 2, 4.0, 12.0, true},   {"ftdi:1", 1, 0.0, 4.0, false},
    {"ftdi:1", 2, 0.0, 4.0, false}, {"cp210x", 1, 0.0, 5.0, false}, {"cp210x", 2, 0.0, 5.0, false},
    {"ch340", 1, 0.0, 5.0, false},  {"ch340", 2, 0.0, 5.0, false},  {"cdc-acm", 1, 0.0, 6.0, {}},
    {"cdc-acm", 2, 0.0, 6.0, {}},
};

std::vector<nlohmann::json> RecordsOf(const std::string& path) {
  std::vector<nlohmann::json> records;
  for (const nlohmann::json& line : JsonLines(ReadText(path)))
    if (line.is_object()) records.push_back(line);
  return records;
}

// One adapter model at a time, its two generations side by side: the delay
// measured is the adapter's, not the wait for a core of a crowded machine.
class AdapterModel : public ::testing::TestWithParam<std::string> {};

TEST_P(AdapterModel, AutomaticUpdateOnBothGenerations) {
  CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  std::vector<Behind> lines;
  for (const Behind& line : kLines)
    if (line.adapter == GetParam()) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::unique_ptr<CSim>> sims;
  std::vector<std::string> args{"program"};
  for (size_t i = 0; i < lines.size(); ++i) {
    const Behind& line = lines[i];
    auto sim = std::make_unique<CSim>(scratch, "COM" + std::to_string(i + 1));
    ASSERT_EQ(sim->Start({"--generation", std::to_string(line.generation), "--baud", "115200",
                          "--adapter", line.adapter, "--seed", std::to_string(i + 1)}),
              0)
        << sim->Err();
    args.insert(args.end(), {"--port", sim->Port()});
    sims.push_back(std::move(sim));
  }
  const std::string record = scratch.NewPath("units") + ".jsonl";
  args.insert(args.end(), {"--record", record, "--quiet"});
  const ChildResult cli = RunCli(scratch, args, 180'000);
  EXPECT_EQ(cli.exitCode, 0) << cli.err;
  if (lines[0].slow.value_or(false)) {
    EXPECT_THAT(cli.err,
                ::testing::ContainsRegex(
                    "slow link: [0-9]+ ms per exchange \\(a full update takes about [0-9]+ s "
                    "instead of [0-9]+ s\\); see qx4400-cli doctor\n"));
  }

  const std::vector<nlohmann::json> records = RecordsOf(record);
  ASSERT_EQ(records.size(), lines.size()) << ReadText(record);
  for (size_t i = 0; i < lines.size(); ++i) {
    const Behind& line = lines[i];
    const std::string what = std::string(line.adapter) + ", generation " +
                             std::to_string(line.generation) + ", " + sims[i]->Port();
    for (int slot : ProgrammedSlots(line.generation, Target::Automatic))
      EXPECT_EQ(sims[i]->CheckDump(slot), "") << what;
    const CSim::Result stopped = sims[i]->Stop();
    const nlohmann::json& summary = stopped.summary;
    // Each half page went once: no answer sent again, none the device saw twice.
    int64_t written = 0;
    for (const auto& [processor, count] : summary["halfPagesWritten"].items())
      written += count.get<int64_t>();
    EXPECT_EQ(Count(summary, "frames", "pageData"), written) << what;
    EXPECT_EQ(Count(summary, "answers", "repeated"), 0) << what;
    EXPECT_EQ(Count(summary, "answers", "otherPage"), 0) << what;
    EXPECT_EQ(Count(summary, "frames", "search"), 2) << what;  // one per stage
    for (const char* bad : {"checksum", "escape", "header", "length"})
      EXPECT_EQ(Count(summary, "badFrames", bad), 0) << what << ": " << bad;

    const nlohmann::json* unit = nullptr;
    for (const nlohmann::json& r : records)
      if (r.value("port", "") == sims[i]->Port()) unit = &r;
    ASSERT_NE(unit, nullptr) << what;
    EXPECT_EQ((*unit)["result"], "pass") << what;
    const nlohmann::json& link = (*unit)["link"];
    EXPECT_EQ(link["resends"], 0) << what;
    ASSERT_TRUE(link["exchange_delay_ms"]["median"].is_number()) << what << ": " << link;
    const double delayMs = link["exchange_delay_ms"]["median"].get<double>();
    // The loader sees the adapter's hold, which its turnaround cannot.
    EXPECT_GT(delayMs, line.minMs) << what;
    EXPECT_LE(delayMs, line.maxMs) << what;
    EXPECT_GE(link["exchange_delay_ms"]["p99"].get<double>(), delayMs) << what;
    // The command's last line for the port names a slow link, and only that.
    const std::string slowLine = sims[i]->Port() + ": slow link: ";
    if (line.slow) {
      EXPECT_EQ(CountOf(cli.err, slowLine), *line.slow ? 1u : 0u) << what << "\n" << cli.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Adapters, AdapterModel,
                         ::testing::Values("ftdi", "ftdi:1", "cp210x", "ch340", "cdc-acm"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

// The station names the slow link on the unit's terminal line: behind a
// 16 ms FTDI timer, not behind the same adapter at 1 ms.
TEST(AdapterE2e, StationNamesASlowLinkAt16MsNotAt1Ms) {
  CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  CSim slow(scratch, "COM1"), fast(scratch, "COM2");
  ASSERT_EQ(slow.Start({"--baud", "115200", "--adapter", "ftdi", "--runs", "1"}), 0) << slow.Err();
  ASSERT_EQ(fast.Start({"--baud", "115200", "--adapter", "ftdi:1", "--runs", "1"}), 0)
      << fast.Err();
  const ChildResult station = RunCli(scratch,
                                     {"station", "--count", "2", "--target", "atmega", "--quiet",
                                      "--record", scratch.NewPath("units") + ".jsonl"},
                                     120'000);
  EXPECT_EQ(station.exitCode, 0) << station.out << station.err;
  EXPECT_THAT(station.out, ::testing::ContainsRegex(
                               "\nCOM1: slow link: [0-9]+ ms per exchange \\(a full update takes "
                               "about [0-9]+ s instead of [0-9]+ s\\); see qx4400-cli doctor\n"))
      << station.out;
  EXPECT_EQ(CountOf(station.out, "slow link"), 1u) << station.out;
  EXPECT_EQ(slow.CheckDump(IMAGE_ATMEGA_V1), "");
  EXPECT_EQ(fast.CheckDump(IMAGE_ATMEGA_V1), "");
}

// The end marker's quiet window against a 16 ms adapter: a device that lost
// the ATmega's end marker asks for the end page again, behind the adapter's
// hold, and the run stays with it until the device has its whole stage.
TEST(AdapterE2e, AtmegaEndMarkerHeardAgainBehindA16MsAdapter) {
  CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  CSim sim(scratch, "COM1");
  ASSERT_EQ(sim.Start({"--baud", "115200", "--adapter", "ftdi", "--fault", "lose-end=1"}), 0)
      << sim.Err();
  const ChildResult run = RunCli(scratch, {"program", "--port", "COM1", "--target", "atmega"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("ATMega has programmed. Successful."));
  ASSERT_TRUE(sim.WaitForStages(1, 30'000)) << sim.Err();
  EXPECT_EQ(sim.CheckDump(IMAGE_ATMEGA_V1), "");
  const CSim::Result stopped = sim.Stop();
  EXPECT_EQ(Count(stopped.summary, "faults", "lostEnds"), 1) << stopped.summary;
  EXPECT_EQ(Count(stopped.summary, "answers", "repeated"), 0) << stopped.summary;
}

}  // namespace
