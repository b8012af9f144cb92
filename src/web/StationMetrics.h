// The station's metrics in Prometheus' text format: kept on the station's
// loop as it reports, read by the HTTP server's threads. No unit ids or
// serial numbers as labels: they would make a series per unit.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "line/Station.h"
#include "records/Sender.h"

class StationMetrics : public StationListener {
 public:
  // `firmware` names the images programmed ("built-in" or the bundle's).
  StationMetrics(std::string version, std::string firmware);

  void OnPortChanged(const StationPort& port) override;
  void OnPortRemoved(const std::string& port) override;
  void OnUnit(const StationPort& port, const UnitRecord& record) override;

  // The sender's state, as the station reads it now and then; a pass that
  // went through counts as the database's last success.
  void SetDatabase(const SenderStatus& status, std::chrono::system_clock::time_point now);
  void SetQuotaRemaining(std::optional<long> remaining);

  std::string Text() const;

  // The histogram's upper bounds, in seconds.
  static const std::vector<double>& Buckets();

 private:
  mutable std::mutex m_mutex;
  std::string m_version;
  std::string m_firmware;
  long m_passed = 0;
  long m_failed = 0;
  std::vector<long> m_bucketCounts;  // per bound, not cumulative
  double m_durationSum = 0;
  std::map<std::string, PortPhase> m_ports;
  size_t m_waiting = 0;
  size_t m_passes = 0;
  std::optional<double> m_lastSuccess;  // seconds since the epoch
  std::optional<long> m_quota;
};

// The text after a metric's label value: backslash, quote and newline escaped.
std::string MetricLabelValue(const std::string& text);
