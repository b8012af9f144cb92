// What the command line's subcommands share.
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/BundleCommand.h"
#include "cli/CliView.h"
#include "qt/SignalWatch.h"
#include "serial/PortNames.h"

struct StationRequest {
  std::vector<std::string> ports;
  std::string record;
  std::string operatorName;
  std::string target = "auto";
  std::string address = "1";
  bool queryFirst = false;
  bool allowStandIn = false;
  int count = 0;
  int stopAfterFailures = 0;
  std::string database;  // "" for none
  CliOptions options;
  FirmwareOptions firmware;
  std::shared_ptr<const FirmwareSet> firmwareSet;
};

int RunStation(int argc, char** argv, const StationRequest& request);
