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

// The station's options, and what the command line makes of them.
struct StationRequest : StationArguments {
  std::optional<JobVerdict> jobVerdict;  // the job, checked before any port opens
  CliOptions options;
  std::shared_ptr<const FirmwareSet> firmwareSet;
};

int RunStation(int argc, char** argv, const StationRequest& request);
