#include "records/Summary.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <unordered_set>

#include "records/UnitRecord.h"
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

// A calendar time from its fields, converted by `convert` (UTC or local);
// none when a field is out of range or the day is not in its month.
std::optional<double> CalendarTime(int year, int month, int day, int hour, int minute, int second,
                                   std::time_t (*convert)(std::tm*)) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t t = convert(&tm);
  if (tm.tm_mday != day) return std::nullopt;  // 31 April and the like
  return static_cast<double>(t);
}

}  // namespace

std::optional<double> ParseUtcTime(const std::string& text) {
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
  return CalendarTime(year, month, day, hour, minute, second, timegm);
}

std::optional<double> ParseWhen(const std::string& text, double now) {
  if (text.size() >= 2 && text.find_first_not_of("0123456789") == text.size() - 1) {
    static const std::map<char, double> kUnit = {{'m', 60}, {'h', 3600}, {'d', 86400}};
    const auto unit = kUnit.find(text.back());
    if (unit == kUnit.end() || text.size() > 8) return std::nullopt;
    return now - std::stod(text.substr(0, text.size() - 1)) * unit->second;
  }
  if (const auto utc = ParseUtcTime(text); utc && text.back() == 'Z') return utc;
  if (text == "today" || text == "yesterday") {
    std::tm tm{};
    const std::time_t t = static_cast<std::time_t>(now);
    localtime_r(&t, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    if (text == "yesterday") --tm.tm_mday;  // mktime carries it into the month before
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
  }
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
  const char* c = text.c_str();
  const size_t n = text.size();
  const auto whole = [&] { return static_cast<size_t>(used) == n; };
  bool read = (std::sscanf(c, "%4d-%2d-%2d%n", &year, &month, &day, &used) == 3 && whole());
  for (const char* form : {"%4d-%2d-%2d %2d:%2d%n", "%4d-%2d-%2dT%2d:%2d%n"})
    if (!read)
      read = std::sscanf(c, form, &year, &month, &day, &hour, &minute, &used) == 5 && whole();
  for (const char* form : {"%4d-%2d-%2d %2d:%2d:%2d%n", "%4d-%2d-%2dT%2d:%2d:%2d%n"})
    if (!read)
      read =
          std::sscanf(c, form, &year, &month, &day, &hour, &minute, &second, &used) == 6 && whole();
  if (!read) return std::nullopt;
  return CalendarTime(year, month, day, hour, minute, second, std::mktime);
}

Summary Summarise(const std::vector<ordered_json>& records, std::optional<double> since) {
  return Summarise(records, SummaryFilter{since, std::nullopt, ""});
}

std::string ReasonWithoutPort(const std::string& reason, const std::string& port) {
  if (!port.empty() && reason.rfind(port + ": ", 0) == 0) return reason.substr(port.size() + 2);
  return reason;
}

bool RecordInterrupted(const ordered_json& record) {
  return Text(record, "result") != "pass" && Text(record, "reason") == kReasonInterrupted;
}

Summariser::Summariser(SummaryFilter filter, bool unique)
    : m_filter(std::move(filter)), m_unique(unique) {}

void Summariser::Add(const ordered_json& record) {
  if (!record.is_object()) return;
  if (!m_unique && !m_units.insert(UnitKey(record)).second) return;  // the first one wins
  const std::string time = Text(record, "time");
  const std::optional<double> start = ParseUtcTime(time);
  if (m_filter.since && (!start || *start < *m_filter.since)) return;
  if (m_filter.until && (!start || *start >= *m_filter.until)) return;
  if (!m_filter.station.empty() && Text(record, "station") != m_filter.station) return;
  Summary& summary = m_summary;
  if (RecordInterrupted(record)) {
    ++summary.interrupted;
    return;
  }
  const bool passed = Text(record, "result") == "pass";
  const std::string port = Text(record, "port");
  ++summary.units;
  (passed ? summary.passed : summary.failed)++;
  for (auto [group, key] :
       {std::pair{&summary.byPort, port}, std::pair{&summary.byOperator, Text(record, "operator")},
        std::pair{&summary.byStation, Text(record, "station")}}) {
    SummaryGroup& g = (*group)[key];
    ++g.units;
    (passed ? g.passed : g.failed)++;
  }
  if (!passed) ++summary.byReason[ReasonWithoutPort(Text(record, "reason"), port)];
  if (const std::string serial = Text(record, "serial"); !serial.empty()) {
    Attempts& a = m_attempts[serial];
    if (a.count == 0 || time < a.firstTime) {
      a.firstTime = time;
      a.firstPassed = passed;
    }
    if (a.count == 0 || !(time < a.lastTime)) {
      a.lastTime = time;
      a.lastPassed = passed;
    }
    ++a.count;
  }
  if (start) {
    const double end = *start + Number(record.value("duration_s", ordered_json())).value_or(0);
    m_first = std::min(m_first.value_or(*start), *start);
    m_last = std::max(m_last.value_or(end), end);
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
        m_medians[port].push_back(*median);
      if (const auto p99 = Number(turnaround->value("p99", ordered_json())))
        m_p99s[port].push_back(*p99);
    }
  }
}

Summary Summariser::Finish() const {
  Summary summary = m_summary;
  summary.passRate = summary.units > 0 ? static_cast<double>(summary.passed) / summary.units : 0;
  int firstPassed = 0, lastPassed = 0;
  for (const auto& [serial, tries] : m_attempts) {
    firstPassed += tries.firstPassed ? 1 : 0;
    lastPassed += tries.lastPassed ? 1 : 0;
    summary.reworked += tries.count > 1 ? 1 : 0;
  }
  summary.serials = static_cast<int>(m_attempts.size());
  if (summary.serials > 0) {
    summary.firstPassYield = static_cast<double>(firstPassed) / summary.serials;
    summary.finalYield = static_cast<double>(lastPassed) / summary.serials;
  }
  if (m_first && m_last && *m_last > *m_first)
    summary.unitsPerHour = summary.units * 3600.0 / (*m_last - *m_first);
  for (auto [port, values] : m_medians) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    summary.linkByPort[port].medianMs =
        n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
  for (const auto& [port, values] : m_p99s)
    summary.linkByPort[port].p99Ms = *std::max_element(values.begin(), values.end());
  return summary;
}

Summary Summarise(const std::vector<ordered_json>& records, const SummaryFilter& filter) {
  Summariser summariser(filter);
  for (const ordered_json& record : records) summariser.Add(record);
  return summariser.Finish();
}

ordered_json SummaryJson(const Summary& s) {
  ordered_json byReason = ordered_json::object(), byPort = ordered_json::object(),
               byOperator = ordered_json::object(), byStation = ordered_json::object(),
               links = ordered_json::object();
  for (const auto& [reason, count] : s.byReason) byReason[reason] = count;
  for (const auto& [port, group] : s.byPort) byPort[port] = GroupJson(group);
  for (const auto& [name, group] : s.byOperator) byOperator[name] = GroupJson(group);
  for (const auto& [name, group] : s.byStation) byStation[name] = GroupJson(group);
  for (const auto& [port, link] : s.linkByPort)
    links[port] = {
        {"adapter", link.adapter.empty() ? ordered_json() : ordered_json(link.adapter)},
        {"units", link.units},
        {"turnaround_ms", {{"median", Optional(link.medianMs)}, {"p99", Optional(link.p99Ms)}}},
        {"resends", link.resends}};
  return {{"units", s.units},
          {"passed", s.passed},
          {"failed", s.failed},
          {"interrupted", s.interrupted},
          {"pass_rate", Round(s.passRate, 4)},
          {"first_pass_yield",
           s.firstPassYield ? ordered_json(Round(*s.firstPassYield, 4)) : ordered_json()},
          {"final_yield", s.finalYield ? ordered_json(Round(*s.finalYield, 4)) : ordered_json()},
          {"reworked", s.reworked},
          {"units_per_hour", Round(s.unitsPerHour, 1)},
          {"by_reason", byReason},
          {"by_port", byPort},
          {"by_operator", byOperator},
          {"by_station", byStation},
          {"link_by_port", links}};
}

std::string SummaryTable(const Summary& s) {
  char line[512];
  std::string text;
  std::snprintf(line, sizeof line,
                "units %d, passed %d, failed %d, pass rate %.1f %%, %.1f units/h\n", s.units,
                s.passed, s.failed, s.passRate * 100, s.unitsPerHour);
  text += line;
  if (s.interrupted > 0) {
    std::snprintf(line, sizeof line, "interrupted %d (not counted above)\n", s.interrupted);
    text += line;
  }
  if (s.firstPassYield && s.finalYield) {
    std::snprintf(line, sizeof line,
                  "serials %d: first-pass yield %.1f %%, final yield %.1f %%, %d needed more "
                  "than one attempt\n",
                  s.serials, *s.firstPassYield * 100, *s.finalYield * 100, s.reworked);
    text += line;
  }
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
  groups("station", s.byStation);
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
