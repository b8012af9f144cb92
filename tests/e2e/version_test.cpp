// The version is given once, in CMake: every program says the same one. The
// firmware versions come from the built-in firmware set: the command line's
// --version and the simulator's status report say what its images record.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "E2eSupport.h"
#include "firmware/FirmwareSet.h"

namespace {

TEST(Version, EveryProgramShowsTheProjectVersion) {
  e2e::CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  const std::pair<const char*, const char*> programs[] = {
      {"qx4400-loader", QX_LOADER_PATH},
      {"qx4400-station", QX_STATION_PATH},
      {"qx4400-cli", e2e::kCliPath},
      {"qx4400-sim", e2e::kSimPath},
  };
  for (const auto& [name, path] : programs) {
    SCOPED_TRACE(name);
    e2e::CChild child;
    ASSERT_EQ(child.Start(path, {"--version"}, scratch.NewPath(name)), 0);
    const e2e::ChildResult run = child.Wait(e2e::kCliTimeoutMs);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out.substr(0, run.out.find('\n')), std::string(name) + " " + QX_PROJECT_VERSION);
  }
}

// A generation's versions by processor, as the set's images record them.
std::map<Processor, std::string> RecordedVersions(int generation) {
  std::map<Processor, std::string> versions;
  for (const DecodedImage& image : FirmwareSet::Builtin().Images())
    if (image.info != nullptr && image.info->generation == generation)
      versions[image.info->processor] = RecordedVersion(image).Text();
  return versions;
}

TEST(Version, TheCommandLineAndTheSimulatorReportWhatTheBuiltInImagesRecord) {
  e2e::CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  const e2e::ChildResult version = e2e::RunCli(scratch, {"--version"});
  ASSERT_EQ(version.exitCode, 0) << version.err;
  const struct {
    int generation;
    Processor dspArm;
  } rows[] = {{1, Processor::DSP}, {2, Processor::ARM}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.generation);
    std::map<Processor, std::string> versions = RecordedVersions(row.generation);
    ASSERT_EQ(versions.size(), 2u);
    for (const auto& [processor, text] : versions)
      EXPECT_NE(version.out.find(std::string(ProcessorName(processor)) + " " + text),
                std::string::npos)
          << version.out;

    // Without --versions the device reports what its own firmware records.
    e2e::CSim sim(scratch);
    ASSERT_EQ(sim.Start({"--generation", std::to_string(row.generation)}), 0) << sim.Err();
    const e2e::ChildResult status = e2e::RunCli(scratch, {"status", "--port", "COM1", "--quiet"});
    sim.Stop();
    EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("ATMega version " + versions[Processor::ATmega] + ";"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("DSP/ARM version " + versions[row.dspArm] + ";"), std::string::npos)
        << status.out;
  }
}

}  // namespace
