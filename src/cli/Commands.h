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

// Why the stand-in firmware of a test build must not go to this port; "" when
// it may (a simulated device, a port that is not there, or the maker's firmware).
std::string StandInRefusal(const std::string& port, const PortMap& map,
                           const FirmwareSet& firmware = FirmwareSet::Builtin());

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
  std::string database;           // "" for none
  bool databaseInsecure = false;  // a database off this computer without a checked certificate
  CliOptions options;
  FirmwareOptions firmware;
  std::shared_ptr<const FirmwareSet> firmwareSet;
};

int RunStation(int argc, char** argv, const StationRequest& request);
