// What the command line's subcommands share.
#pragma once

#include <QSocketNotifier>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/BundleCommand.h"
#include "cli/CliView.h"
#include "qt/CommandLine.h"
#include "qt/SignalWatch.h"
#include "serial/PortNames.h"

// Why the stand-in firmware of a test build must not go to this port; "" when
// it may (a simulated device, a port that is not there, or the maker's firmware).
std::string StandInRefusal(const std::string& port, const PortMap& map,
                           const FirmwareSet& firmware = FirmwareSet::Builtin());

// The station's options, and what the command line makes of them.
struct StationRequest : StationArguments {
  CliOptions options;
  std::shared_ptr<const FirmwareSet> firmwareSet;
};

int RunStation(int argc, char** argv, const StationRequest& request);
