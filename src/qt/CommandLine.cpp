#include "qt/CommandLine.h"

#include "session/AddressText.h"

void AddFirmwareOptions(CLI::App* command, FirmwareOptions& options) {
  command->add_option("--firmware", options.bundle,
                      "program from this firmware bundle (.qxfw) instead of the built-in images");
  command->add_option("--trusted-key", options.trustedKeys,
                      "also trust this minisign public key (.pub) for --firmware (repeatable)");
  command->add_flag("--allow-unsigned", options.allowUnsigned,
                    "take a --firmware bundle without a valid signature, as stand-in firmware "
                    "(for development)");
}

CLI::Option* AddInsecureFlag(CLI::App* command, CLI::Option* database, bool& insecure) {
  return command
      ->add_flag("--database-insecure", insecure,
                 "allow a --database off this computer without sslmode=verify-full (a lab: anyone "
                 "answering at its address could take the password and the records)")
      ->needs(database);
}

void AddDatabaseOption(CLI::App* command, std::string& database, bool& insecure) {
  CLI::Option* option =
      command
          ->add_option("--database", database,
                       "also send each record to this PostgreSQL database (a connection string or "
                       "URI; the password from ~/.pgpass or PGPASSWORD)")
          ->needs("--record");
  AddInsecureFlag(command, option, insecure);
}

CLI::Option* AddTargetOption(CLI::App* command, std::string& target) {
  const std::vector<std::string> words = TargetWords();
  return command->add_option("--target", target, "auto (Automatic Update), atmega or dsp")
      ->check(CLI::IsMember(words))
      ->capture_default_str();
}

void AddStationOptions(CLI::App* command, StationArguments& arguments) {
  command->add_option("--port", arguments.ports,
                      "a port to watch (repeatable); default: every port that appears (the ports "
                      "folder's COMn entries with QX4400_PORTS_DIR, else every USB serial device)");
  command->add_option("--record", arguments.record,
                      "the record file (JSON Lines; CSV for a .csv name)");
  AddDatabaseOption(command, arguments.database, arguments.databaseInsecure);
  command->add_option("--operator", arguments.operatorName,
                      "operator named in the record (default: the user name)");
  // A count of 1 or more; the parser's own range would print its limit in full.
  const CLI::Validator unitCount(
      [](std::string& text) {
        int value = 0;
        return ParseDialogInt(text, value) == 0 && value >= 1
                   ? std::string()
                   : std::string("enter a number of units, 1 or more");
      },
      "N");
  command->add_option("--count", arguments.count, "end after this many units")->check(unitCount);
  command
      ->add_option("--stop-after-failures", arguments.stopAfterFailures,
                   "end with exit 1 after this many failures in a row on one port")
      ->check(CLI::PositiveNumber);
  command
      ->add_option("--drain-s", arguments.drainSeconds,
                   "on SIGTERM, let the units in progress end for up to this many seconds, "
                   "then end; a second SIGTERM or SIGINT ends at once")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  AddTargetOption(command, arguments.target);
  command->add_option("--address", arguments.address, "device address, 0..255")
      ->capture_default_str();
  command->add_flag("--query-first", arguments.queryFirst,
                    "read each unit's versions before programming it, for the record");
  command->add_flag("--allow-stand-in", arguments.allowStandIn,
                    "with the stand-in firmware of a test build, program ports that are not "
                    "simulated devices all the same");
  AddFirmwareOptions(command, arguments.firmware);
  command->add_option("--serials-from", arguments.serialsFrom,
                      "read serial numbers one a line from FILE or - (standard input: a barcode "
                      "scanner), each for the next unit in the order units appear");
  AddJobOptions(command, arguments.job);
  command->add_flag("--quiet", arguments.quiet, "only the units and errors");
  command->add_flag("--json", arguments.json, "one JSON object per line: unit, message, summary");
  command->add_option("--metrics", arguments.metrics,
                      "serve /metrics (Prometheus' text format) at HOST:PORT, such as "
                      "127.0.0.1:9464; loopback unless another address is given");
}

std::optional<StationOptions> StationOptionsFrom(const StationArguments& arguments,
                                                 std::string& problem) {
  const std::optional<int> address = AddressFromText(arguments.address);
  if (!address) {
    problem = kTextAddressOption;
    return std::nullopt;
  }
  const std::optional<Target> target = TargetFromWord(arguments.target);
  if (!target) {
    const std::vector<std::string> words = TargetWords();
    problem = "--target takes " + words[0] + ", " + words[1] + " or " + words[2] + ", not \"" +
              arguments.target + "\"";
    return std::nullopt;
  }
  StationOptions options;
  options.ports = arguments.ports;
  options.recordPath = arguments.record;
  options.operatorName = arguments.operatorName;
  options.target = *target;
  options.queryFirst = arguments.queryFirst;
  options.address = *address;
  options.allowStandIn = arguments.allowStandIn;
  options.database = arguments.database;
  options.stationName = StationNameOr(arguments.job.stationName);
  return options;
}
