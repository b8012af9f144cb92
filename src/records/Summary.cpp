#include "records/Summary.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "serial/TerminalText.h"

namespace {

using nlohmann::ordered_json;

std::string Text(const ordered_json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<double> Number(const ordered_json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// The unit a record stands for, by the database's rule: its unit_id (a
// UUID, so letter case does not count), else the record's own content, so
// that the same line twice is one unit.
std::string UnitKey(const ordered_json& record) {
  std::string id = Text(record, "unit_id");
  if (!id.empty()) {
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "id:" + id;
  }
  return "record:" +
         nlohmann::json(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

double Round(double value, double places) {
  const double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

ordered_json Optional(const std::optional<double>& value) {
  return value ? ordered_json(Round(*value, 3)) : ordered_json();
}

ordered_json GroupJson(const SummaryGroup& group) {
  return {{"units", group.units}, {"passed", group.passed}, {"failed", group.failed}};
}

}  // namespace

std::optional<double> ParseUtcTime(const std::string& text) {
  std::tm tm{};
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char zone = 0;
  int used = 0;
  if (text.size() == 10 &&
      std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &used) == 3 && used == 10) {
  } else if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &year, &month, &day, &hour,
                         &minute, &second, &zone, &used) == 7 &&
             zone == 'Z' && static_cast<size_t>(used) == text.size()) {
  } else if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d%c%n", &year, &month, &day, &hour,
                         &minute, &zone, &used) == 6 &&
             zone == 'Z' && static_cast<size_t>(used) == text.size()) {
  } else {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  const time_t t = timegm(&tm);
  if (tm.tm_mday != day) return std::nullopt;  // 31 April and the like
  return static_cast<double>(t);
}

Summary Summarise(const std::vector<ordered_json>& records, std::optional<double> since) {
  Summary summary;
  std::optional<double> first, last;
  std::map<std::string, std::vector<double>> medians, p99s;
  std::unordered_set<std::string> units;
  for (const ordered_json& record : records) {
    if (!record.is_object()) continue;
    if (!units.insert(UnitKey(record)).second) continue;  // the first record of a unit wins
    const std::optional<double> start = ParseUtcTime(Text(record, "time"));
    if (since && (!start || *start < *since)) continue;
    const bool passed = Text(record, "result") == "pass";
    const std::string port = Text(record, "port");
    ++summary.units;
    (passed ? summary.passed : summary.failed)++;
    for (auto [group, key] : {std::pair{&summary.byPort, port},
                              std::pair{&summary.byOperator, Text(record, "operator")}}) {
      SummaryGroup& g = (*group)[key];
      ++g.units;
      (passed ? g.passed : g.failed)++;
    }
    if (!passed) ++summary.byReason[Text(record, "reason")];
    if (start) {
      const double end = *start + Number(record.value("duration_s", ordered_json())).value_or(0);
      first = std::min(first.value_or(*start), *start);
      last = std::max(last.value_or(end), end);
    }
    const auto link = record.find("link");
    if (link != record.end() && link->is_object()) {
      LinkSummary& l = summary.linkByPort[port];
      ++l.units;
      if (const std::string adapter = Text(*link, "adapter"); !adapter.empty()) l.adapter = adapter;
      if (const auto resends = Number(link->value("resends", ordered_json())))
        l.resends += static_cast<int>(*resends);
      const auto turnaround = link->find("turnaround_ms");
      if (turnaround != link->end() && turnaround->is_object()) {
        if (const auto median = Number(turnaround->value("median", ordered_json())))
          medians[port].push_back(*median);
        if (const auto p99 = Number(turnaround->value("p99", ordered_json())))
          p99s[port].push_back(*p99);
      }
    }
  }
  summary.passRate = summary.units > 0 ? static_cast<double>(summary.passed) / summary.units : 0;
  if (first && last && *last > *first)
    summary.unitsPerHour = summary.units * 3600.0 / (*last - *first);
  for (auto& [port, values] : medians) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    summary.linkByPort[port].medianMs =
        n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
  for (auto& [port, values] : p99s)
    summary.linkByPort[port].p99Ms = *std::max_element(values.begin(), values.end());
  return summary;
}

ordered_json SummaryJson(const Summary& s) {
  ordered_json byReason = ordered_json::object(), byPort = ordered_json::object(),
               byOperator = ordered_json::object(), links = ordered_json::object();
  for (const auto& [reason, count] : s.byReason) byReason[reason] = count;
  for (const auto& [port, group] : s.byPort) byPort[port] = GroupJson(group);
  for (const auto& [name, group] : s.byOperator) byOperator[name] = GroupJson(group);
  for (const auto& [port, link] : s.linkByPort)
    links[port] = {
        {"adapter", link.adapter.empty() ? ordered_json() : ordered_json(link.adapter)},
        {"units", link.units},
        {"turnaround_ms", {{"median", Optional(link.medianMs)}, {"p99", Optional(link.p99Ms)}}},
        {"resends", link.resends}};
  return {{"units", s.units},
          {"passed", s.passed},
          {"failed", s.failed},
          {"pass_rate", Round(s.passRate, 4)},
          {"units_per_hour", Round(s.unitsPerHour, 1)},
          {"by_reason", byReason},
          {"by_port", byPort},
          {"by_operator", byOperator},
          {"link_by_port", links}};
}

std::string SummaryTable(const Summary& s) {
  char line[512];
  std::string text;
  std::snprintf(line, sizeof line,
                "units %d, passed %d, failed %d, pass rate %.1f %%, %.1f units/h\n", s.units,
                s.passed, s.failed, s.passRate * 100, s.unitsPerHour);
  text += line;
  const auto groups = [&](const char* title, const std::map<std::string, SummaryGroup>& map) {
    if (map.empty()) return;
    std::snprintf(line, sizeof line, "\n%-24s %7s %7s %7s %9s\n", title, "units", "passed",
                  "failed", "pass rate");
    text += line;
    for (const auto& [name, g] : map) {
      std::snprintf(line, sizeof line, "%-24s %7d %7d %7d %8.1f %%\n",
                    TerminalText(name.empty() ? "-" : name).c_str(), g.units, g.passed, g.failed,
                    g.units > 0 ? 100.0 * g.passed / g.units : 0.0);
      text += line;
    }
  };
  if (!s.byReason.empty()) {
    std::snprintf(line, sizeof line, "\n%7s  %s\n", "failed", "reason");
    text += line;
    std::vector<std::pair<int, std::string>> reasons;
    for (const auto& [reason, count] : s.byReason) reasons.push_back({-count, reason});
    std::sort(reasons.begin(), reasons.end());
    for (const auto& [count, reason] : reasons) {
      std::snprintf(line, sizeof line, "%7d  %s\n", -count,
                    TerminalText(reason.empty() ? "-" : reason).c_str());
      text += line;
    }
  }
  groups("port", s.byPort);
  groups("operator", s.byOperator);
  if (!s.linkByPort.empty()) {
    std::snprintf(line, sizeof line, "\n%-24s %7s %11s %11s %8s  %s\n", "link", "units",
                  "median ms", "p99 ms", "resends", "adapter");
    text += line;
    const auto ms = [](const std::optional<double>& value) {
      char cell[32];
      if (!value) return std::string("-");
      std::snprintf(cell, sizeof cell, "%.2f", *value);
      return std::string(cell);
    };
    for (const auto& [port, l] : s.linkByPort) {
      std::snprintf(line, sizeof line, "%-24s %7d %11s %11s %8d  %s\n",
                    TerminalText(port.empty() ? "-" : port).c_str(), l.units,
                    ms(l.medianMs).c_str(), ms(l.p99Ms).c_str(), l.resends,
                    TerminalText(l.adapter.empty() ? "-" : l.adapter).c_str());
      text += line;
    }
  }
  return text;
}
