// Verdicts and records that can be trusted: an ATmega end marker the device
// did not hear is no pass; a record that cannot be written is refused before
// anything is sent, or fails the unit's command without leaving half a line;
// SIGHUP and a reader that went away end the station like any other stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "E2eSupport.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace e2e;
using nlohmann::json;

constexpr int kStageMs = 30'000;  // bound for a device to finish a stage
constexpr int kStationMs = 90'000;
constexpr int kUnitMs = 30'000;

class TrustedResultTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch.Ok()); }

  CSim& StartSim(const std::vector<std::string>& options, const std::string& port = "COM1") {
    auto sim = std::make_unique<CSim>(scratch, port);
    std::vector<std::string> args{"--finish-ms", "100"};
    args.insert(args.end(), options.begin(), options.end());
    EXPECT_EQ(sim->Start(args), 0) << sim->Err();
    CSim& ref = *sim;
    sims[port] = std::move(sim);
    return ref;
  }

  static off_t SizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }

  CScratch scratch;
  std::map<std::string, std::unique_ptr<CSim>> sims;
};

// The ATmega alone, against a device that loses its first end marker(s):
// one lost marker is sent again and the unit passes once the device has
// its whole stage; a device that never hears it fails the run.
TEST_F(TrustedResultTest, AtmegaEndMarkerMustBeHeard) {
  struct Case {
    const char* lost;
    int exitCode;
    const char* result;
  };
  for (const Case& c : {Case{"1", 0, "pass"}, Case{"100", 1, "fail"}}) {
    SCOPED_TRACE(std::string("lose-end=") + c.lost);
    CSim& sim = StartSim({"--generation", "2", "--fault", std::string("lose-end=") + c.lost});
    const std::string record = scratch.NewPath("units") + ".jsonl";

    const ChildResult run =
        RunCli(scratch, {"program", "--port", "COM1", "--target", "atmega", "--record", record});

    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    const std::vector<json> lines = JsonLines(ReadText(record));
    ASSERT_EQ(lines.size(), 1u) << ReadText(record);
    EXPECT_EQ(lines[0]["result"], c.result);
    if (c.exitCode == 0) {
      EXPECT_THAT(run.out, HasSubstr("ATMega has programmed. Successful."));
      EXPECT_GE(lines[0]["resends"].get<int>(), 1);
      // The device has its stage: the pass was earned.
      ASSERT_TRUE(sim.WaitForStages(1, kStageMs)) << sim.Err();
      EXPECT_EQ(sim.CheckDump(IMAGE_ATMEGA_V2), "");
    } else {
      EXPECT_THAT(run.out, HasSubstr("AVR programming failed!"));
      EXPECT_THAT(run.out, Not(HasSubstr("Successful")));
      EXPECT_EQ(lines[0]["reason"], "AVR programming failed!");
    }
    const CSim::Result stopped = sim.Stop();
    EXPECT_GE(Count(stopped.summary, "faults", "lostEnds"), 1) << stopped.summary;
    EXPECT_EQ(Count(stopped.summary, "stagesCompleted", "atmega") > 0, c.exitCode == 0)
        << stopped.summary;
    sims.clear();
  }
}

// A record that can never be written is refused before any port is opened:
// exit 2 with the path and the reason, and the device hears nothing.
TEST_F(TrustedResultTest, UnwritableRecordIsRefusedBeforeAnythingIsSent) {
  const std::string fifo = scratch.Path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = scratch.Path() + "/folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {"/dev/full", "is a device"},
      {fifo, "is a FIFO"},
      {folder, "is a folder"},
      {scratch.Path() + "/missing/units.jsonl", "does not exist"},
  };
  CSim& sim = StartSim({});
  for (const Case& c : cases) {
    for (const char* command : {"program", "station"}) {
      SCOPED_TRACE(c.path + " " + command);
      const ChildResult run =
          RunCli(scratch, {command, "--port", "COM1", "--record", c.path}, 20'000);
      EXPECT_FALSE(run.timedOut);
      EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
      EXPECT_THAT(run.err, HasSubstr("record: " + c.path + ": "));
      EXPECT_THAT(run.err, HasSubstr(c.reason));
    }
  }
  const CSim::Result stopped = sim.Stop();
  EXPECT_EQ(Count(stopped.summary, "frames", "search"), 0) << stopped.summary;
}

// A write that falls short (a file size limit) is taken back: the file
// keeps only whole lines, and the command fails and says the result was
// not recorded, though the unit passed.
TEST_F(TrustedResultTest, ShortWriteLeavesOnlyWholeLinesAndFailsTheCommand) {
  StartSim({"--generation", "2"});
  const std::string record = scratch.Path() + "/units.jsonl";
  // Earlier units, and a limit that lets a part of the next line in (the
  // limit holds for the loader's own output files too: they stay far below).
  std::string earlier;
  while (earlier.size() < 1'000'000) earlier += "{\"port\":\"COM9\",\"result\":\"pass\"}\n";
  {
    std::ofstream out(record);
    out << earlier;
  }
  const std::string limit = std::to_string(earlier.size() + 40);

  // The limit holds for the loader alone, not for this test.
  CChild limited;
  ASSERT_EQ(limited.Start("/usr/bin/prlimit",
                          {"--fsize=" + limit, kCliPath, "program", "--port", "COM1", "--target",
                           "atmega", "--record", record, "--json"},
                          scratch.NewPath("limited")),
            0);
  const ChildResult limitedRun = limited.Wait(kCliTimeoutMs);

  EXPECT_EQ(limitedRun.exitCode, 1) << limitedRun.out << limitedRun.err;
  EXPECT_EQ(ReadText(record), earlier);
  bool said = false;
  for (const json& e : JsonLines(limitedRun.out))
    if (e.is_object() && e.value("event", "") == "message" &&
        e.value("text", "").find("record: " + record + ": ") == 0 &&
        e.value("text", "").find("; the result of COM1 was not recorded") != std::string::npos)
      said = true;
  EXPECT_TRUE(said) << limitedRun.out;
  EXPECT_THAT(limitedRun.out, HasSubstr("ATMega has programmed. Successful."));
}

}  // namespace
