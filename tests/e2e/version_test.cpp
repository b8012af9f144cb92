// The version is given once, in CMake: every program says the same one.

#include <gtest/gtest.h>

#include <string>

#include "E2eSupport.h"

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

}  // namespace
