#include "qt/StationConfig.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace {

std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::shared_ptr<StationConfig> AttachStationConfig(CLI::App& cli, CLI::App* station) {
  // CLI11 reads config files for the program only; the station passes
  // --config on to it, so `station --config FILE` reads it.
  station->fallthrough();
  auto config = std::make_shared<StationConfig>(station);
  cli.config_formatter(config);
  config->Attach(&cli);
  return config;
}

CLI::Option* StationConfig::Attach(CLI::App* app) {
  m_option = app->set_config("--config", "",
                             "read the station's options from this file (key = value, the option "
                             "names without dashes; the command line overrides it)");
  return m_option;
}

std::vector<CLI::ConfigItem> StationConfig::from_config(std::istream& input) const {
  m_path = m_option != nullptr && m_option->count() > 0 ? m_option->as<std::string>() : "config";
  m_lines.clear();
  std::stringstream whole;
  whole << input.rdbuf();
  const std::string text = whole.str();

  // Every line is a comment, blank, `key = value`, or the rest of a list
  // opened on an earlier line; a key must be one of the station's options.
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  int openList = 0;  // brackets still open
  auto refuse = [&](const std::string& what) {
    throw CLI::ConfigError(m_path + ":" + std::to_string(number) + ": " + what);
  };
  while (std::getline(lines, line)) {
    ++number;
    const std::string trimmed = Trimmed(line);
    if (openList > 0) {
      openList += static_cast<int>(std::count(trimmed.begin(), trimmed.end(), '[')) -
                  static_cast<int>(std::count(trimmed.begin(), trimmed.end(), ']'));
      continue;
    }
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
    const auto equals = trimmed.find('=');
    if (equals == std::string::npos) refuse("not a line of key = value: \"" + trimmed + "\"");
    const std::string key = Trimmed(trimmed.substr(0, equals));
    const std::string value = Trimmed(trimmed.substr(equals + 1));
    const CLI::Option* option =
        key.empty() || key == "config" ? nullptr : m_station->get_option_no_throw("--" + key);
    if (option == nullptr || !option->get_configurable()) refuse("unknown key \"" + key + "\"");
    if (m_lines.count(key) != 0)
      refuse("\"" + key + "\" is also set on line " + std::to_string(m_lines[key]));
    if (value.empty()) refuse("\"" + key + "\" has no value");
    m_lines[key] = number;
    openList = static_cast<int>(std::count(value.begin(), value.end(), '[')) -
               static_cast<int>(std::count(value.begin(), value.end(), ']'));
  }

  std::istringstream again(text);
  std::vector<CLI::ConfigItem> items = CLI::ConfigINI::from_config(again);
  for (CLI::ConfigItem& item : items)
    item.parents.insert(item.parents.begin(), m_station->get_name());
  return items;
}

std::string StationConfig::Locate(const CLI::Error& error, int argc,
                                  const char* const* argv) const {
  const std::string what = error.what();
  if (what.rfind(m_path + ":", 0) == 0 && !m_path.empty()) return what;
  for (const auto& [key, line] : m_lines) {
    const std::string name = "--" + key;
    const auto at = what.find(name);
    if (at == std::string::npos) continue;
    const char after = at + name.size() < what.size() ? what[at + name.size()] : ' ';
    if (std::isalnum(static_cast<unsigned char>(after)) || after == '-') continue;
    // A value given on the command line was the one used.
    bool given = false;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == name || arg.rfind(name + "=", 0) == 0) given = true;
    }
    if (given) return "";
    return m_path + ":" + std::to_string(line) + ": " + what;
  }
  return "";
}
