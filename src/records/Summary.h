// Yield at a glance: units, passes and failures, the rate, and where the
// failures and the slow or resending links are.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

struct SummaryGroup {
  int units = 0;
  int passed = 0;
  int failed = 0;
};

struct LinkSummary {
  std::string adapter;  // the last one seen on the port
  int units = 0;
  std::optional<double> medianMs;  // median of the units' medians
  std::optional<double> p99Ms;     // the worst of the units' p99s
  int resends = 0;
};

struct Summary {
  int units = 0;
  int passed = 0;
  int failed = 0;
  double passRate = 0;                  // 0..1
  double unitsPerHour = 0;              // over the time from the first start to the last end
  std::map<std::string, int> byReason;  // failures
  std::map<std::string, SummaryGroup> byPort;
  std::map<std::string, SummaryGroup> byOperator;
  std::map<std::string, LinkSummary> linkByPort;
};

// Seconds since the epoch of "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM[:SS]Z" (UTC);
// none for anything else.
std::optional<double> ParseUtcTime(const std::string& text);

// The summary of the records at or after `since` (seconds since the epoch).
// A unit counts once, as in the database: the first record of a unit_id
// wins, and a record without one is its own unit (the same line twice, once).
Summary Summarise(const std::vector<nlohmann::ordered_json>& records,
                  std::optional<double> since = std::nullopt);

nlohmann::ordered_json SummaryJson(const Summary& summary);
// The table for a terminal; text from devices and files through TerminalText.
std::string SummaryTable(const Summary& summary);
