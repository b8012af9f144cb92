// The station's config file: `key = value` lines, the station's option names
// without dashes, lists for repeatable options; the command line overrides
// it. Read through CLI11's own config support, with each refusal naming its
// line.
#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <memory>
#include <string>

class StationConfig : public CLI::ConfigINI {
 public:
  // `station` is the subcommand whose options the file sets.
  explicit StationConfig(CLI::App* station) : m_station(station) {}

  std::vector<CLI::ConfigItem> from_config(std::istream& input) const override;

  // The option --config, set on `app`, also given after the station's name.
  CLI::Option* Attach(CLI::App* app);

  // "FILE:LINE: ..." for an error of a value that came from the file; ""
  // when the error is not the file's (argv: the command line as given).
  std::string Locate(const CLI::Error& error, int argc, const char* const* argv) const;

 private:
  CLI::App* m_station;
  CLI::Option* m_option = nullptr;
  mutable std::string m_path;
  mutable std::map<std::string, int> m_lines;  // key -> line
};
