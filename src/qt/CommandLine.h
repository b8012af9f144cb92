// Options more than one program takes, each defined once: the firmware
// options, the central store's, and the station's whole set, which
// `qx4400-cli station` and qx4400-station share.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bundle/Bundle.h"
#include "line/Station.h"
#include "qt/JobSetup.h"

// Adds --firmware, --trusted-key and --allow-unsigned to a command.
void AddFirmwareOptions(CLI::App* command, FirmwareOptions& options);

// Adds --database (it needs --record) and --database-insecure to a command.
void AddDatabaseOption(CLI::App* command, std::string& database, bool& insecure);
// Adds --database-insecure, which needs the given --database option.
CLI::Option* AddInsecureFlag(CLI::App* command, CLI::Option* database, bool& insecure);

// Checks --target against the target words.
CLI::Option* AddTargetOption(CLI::App* command, std::string& target);

// A station's command line, as given.
struct StationArguments {
  std::vector<std::string> ports;
  std::string record;
  std::string database;           // "" for none
  bool databaseInsecure = false;  // a database off this computer without a checked certificate
  std::string operatorName;
  int count = 0;              // end after this many units; 0: never
  int stopAfterFailures = 0;  // end after this many failures in a row on one port; 0: never
  int drainSeconds = 60;      // on SIGTERM, the units in progress may end within this
  std::string target = TargetWord(Target::Automatic);
  std::string address = "1";
  bool queryFirst = false;
  bool allowStandIn = false;
  std::string serialsFrom;  // a file of serials, one a line, or "-"; "" for none
  FirmwareOptions firmware;
  bool quiet = false;
  bool json = false;
  std::string metrics;  // HOST:PORT serving /metrics; "" for none
  JobArguments job;
};

// Adds the station's options to a command and fills arguments from them.
void AddStationOptions(CLI::App* command, StationArguments& arguments);

inline constexpr const char* kTextAddressOption = "--address: enter an integer between 0 and 255";

// The station engine's options from the arguments, the firmware aside (it
// is loaded where its warnings can be said); none, with the reason in
// problem, when a value is refused.
std::optional<StationOptions> StationOptionsFrom(const StationArguments& arguments,
                                                 std::string& problem);
