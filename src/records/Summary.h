// Yield at a glance: units, passes and failures, the rate, and where the
// failures and the slow or resending links are.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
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
  // Stopped by the operator or a signal: counted apart, and in neither the
  // pass rate nor the yields (units, passed and failed leave them out).
  int interrupted = 0;
  double passRate = 0;  // 0..1
  // Over the serials among the units: the share whose first attempt passed,
  // and whose last one did; none without a serial.
  int serials = 0;
  std::optional<double> firstPassYield;
  std::optional<double> finalYield;
  int reworked = 0;                     // serials with more than one attempt
  double unitsPerHour = 0;              // over the time from the first start to the last end
  std::map<std::string, int> byReason;  // failures
  std::map<std::string, SummaryGroup> byPort;
  std::map<std::string, SummaryGroup> byOperator;
  std::map<std::string, SummaryGroup> byStation;
  std::map<std::string, LinkSummary> linkByPort;
};

// Seconds since the epoch of "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM[:SS]Z" (UTC);
// none for anything else.
std::optional<double> ParseUtcTime(const std::string& text);

// A time as people write it, in local time unless it says Z: "2027-01-01",
// "2027-01-01 18:30[:SS]", "2027-01-01T18:30[:SS][Z]", "today", "yesterday"
// (their midnight), or a span back from `now`: "8h", "30m", "2d". None for
// anything else.
std::optional<double> ParseWhen(const std::string& text, double now);

// Which records a summary takes.
struct SummaryFilter {
  std::optional<double> since;  // seconds since the epoch, at or after
  std::optional<double> until;  // before
  std::string station;          // "" for every station
};

// Sums records up one at a time, in the order given, so that a large store
// need not be held in memory: what it keeps grows with the units' keys and
// serials, not with the records. A unit counts once, as in the database: the
// first record of a unit_id wins, and a record without one is its own unit
// (the same line twice, once).
class Summariser {
 public:
  // `unique`: the records are known to be one a unit (the database's
  // primary key), so no keys are kept.
  explicit Summariser(SummaryFilter filter = {}, bool unique = false);
  void Add(const nlohmann::ordered_json& record);
  // The summary of what was added.
  Summary Finish() const;

 private:
  // A serial's attempts by their start (the text as written): the first's
  // and the last's result, for the yields; ties keep the order given.
  struct Attempts {
    std::string firstTime, lastTime;
    bool firstPassed = false, lastPassed = false;
    int count = 0;
  };
  SummaryFilter m_filter;
  bool m_unique;
  Summary m_summary;
  std::optional<double> m_first, m_last;
  std::map<std::string, std::vector<double>> m_medians, m_p99s;
  std::unordered_set<std::string> m_units;
  std::unordered_map<std::string, Attempts> m_attempts;
};

// The summary of the records the filter takes (Summariser over them).
Summary Summarise(const std::vector<nlohmann::ordered_json>& records, const SummaryFilter& filter);
Summary Summarise(const std::vector<nlohmann::ordered_json>& records,
                  std::optional<double> since = std::nullopt);

// A failure's reason without the port it happened on, so that one cause is
// one line: "COM3: the device was disconnected." is "the device was
// disconnected.".
std::string ReasonWithoutPort(const std::string& reason, const std::string& port);

// Whether a record is of a unit stopped by the operator or a signal.
bool RecordInterrupted(const nlohmann::ordered_json& record);

nlohmann::ordered_json SummaryJson(const Summary& summary);
// The table for a terminal; text from devices and files through TerminalText.
std::string SummaryTable(const Summary& summary);
