// The station's config file: `key = value` lines, the station's option names
// without dashes, lists for repeatable options; the command line overrides
// it. Read through CLI11's own config support, with each refusal naming its
// line.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <string>

class StationConfig;

// Makes `station` read --config (given to it or to `cli`) through a
// StationConfig, which it returns.
std::shared_ptr<StationConfig> AttachStationConfig(CLI::App& cli, CLI::App* station);

class StationConfig : public CLI::ConfigINI {
 public:
  // `station` is the subcommand whose options the file sets.
  explicit StationConfig(CLI::App* station) : m_station(station) {}

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override;

  // The option --config, set on `app`, also given after the station's name.
  CLI::Option* Attach(CLI::App* app);
  CLI::Option* Option() const { return m_option; }

  // "FILE:LINE: ..." for an error of a value that came from the file; ""
  // when the error is not the file's (argv: the command line as given).
  std::string Locate(const CLI::Error& error, int argc, const char* const* argv) const;

 private:
  CLI::App* m_station;
  CLI::Option* m_option = nullptr;
  mutable std::string m_path;
  mutable std::map<std::string, int> m_lines;  // key -> line
};
