// A station engine on the virtual line, in a scratch folder of its own per
// test: its ports folder, its record, its listener.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "VirtualLine.h"
#include "line/Station.h"

class StationRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::temp_directory_path() /
          ("qx-" + std::string(test->test_suite_name()) + "-" + std::to_string(::getpid()) + "-" +
           test->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    loop = std::make_unique<VirtualLoop>(dir / "ports");
    options.recordPath = (dir / "units.jsonl").string();
    options.operatorName = "tester";
  }
  void TearDown() override {
    station.reset();
    loop.reset();
    std::filesystem::remove_all(dir);
  }

  // Makes the station with the options as they are, lets `handlers` (filled
  // by Listen) hear it, and arms it.
  void Arm() {
    station = std::make_unique<Station>(options, loop->Map(), *loop);
    Listen();
    station->AddListener(handlers);
    station->Arm();
  }
  virtual void Listen() {}

  std::filesystem::path dir;
  std::unique_ptr<VirtualLoop> loop;
  StationOptions options;
  StationHandlers handlers;
  std::unique_ptr<Station> station;
};
