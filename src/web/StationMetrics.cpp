/*
 * Keeps a station's counts and latest states, and writes them out as Prometheus text. The listener
 * methods and the setters update the fields under one mutex, and Text holds the same mutex for its
 * whole answer, so a scrape sees one consistent state. Each unit is counted in a single bucket,
 * and Text adds the buckets up as it writes.
 */
#include "web/StationMetrics.h"

#include <cstdio>

#include "line/StationFeed.h"

namespace {

// Text walks this list rather than the ports, so a state with no port still reports 0. A phase
// left out here would not be reported.
constexpr PortPhase kPhases[] = {PortPhase::Absent, PortPhase::Waiting, PortPhase::Programming,
                                 PortPhase::Passed, PortPhase::Failed};

// Seventeen significant digits bring any double back exactly when read; whole bounds stay short,
// so 5 prints as "5".
std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

void Head(std::string& out, const char* name, const char* type, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

// Works character by character in one pass, so the backslashes it adds are not escaped again.
std::string MetricLabelValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

const std::vector<double>& StationMetrics::Buckets() {
  // A DSP-only run takes seconds, an Automatic Update about a minute.
  static const std::vector<double> bounds{5, 10, 20, 30, 45, 60, 90, 120, 180, 300};
  return bounds;
}

// One count more than there are bounds: the last holds units longer than the highest bound.
StationMetrics::StationMetrics(std::string version, std::string firmware)
    : m_version(std::move(version)),
      m_firmware(std::move(firmware)),
      m_bucketCounts(Buckets().size() + 1, 0) {}

void StationMetrics::OnPortChanged(const StationPort& port) {
  std::lock_guard lock(m_mutex);
  // A port's new phase replaces its old one, so it counts once in the gauge.
  m_ports[port.name] = port.phase;
}

void StationMetrics::OnPortRemoved(const std::string& port) {
  std::lock_guard lock(m_mutex);
  m_ports.erase(port);
}

void StationMetrics::OnUnit(const StationPort& /*port*/, const UnitRecord& record) {
  std::lock_guard lock(m_mutex);
  (record.passed ? m_passed : m_failed) += 1;
  // Bounds are inclusive, as Prometheus' le asks: 30 s lands in index 3 (bound 30), 31 s in index
  // 4 (bound 45), and 301 s in index 10, past the last bound.
  size_t bucket = 0;
  while (bucket < Buckets().size() && record.durationSeconds > Buckets()[bucket]) ++bucket;
  m_bucketCounts[bucket] += 1;
  m_durationSum += record.durationSeconds;
}

void StationMetrics::SetDatabase(const SenderStatus& status,
                                 std::chrono::system_clock::time_point now) {
  std::lock_guard lock(m_mutex);
  m_waiting = status.waiting;
  // Only a changed pass count without an error moves the time, so reading the same status again
  // does not. m_passes follows failed passes too, so an error that clears without a new pass is no
  // success.
  if (status.passes != m_passes && status.lastError.empty())
    m_lastSuccess = std::chrono::duration<double>(now.time_since_epoch()).count();
  m_passes = status.passes;
}

void StationMetrics::SetQuotaRemaining(std::optional<long> remaining) {
  std::lock_guard lock(m_mutex);
  m_quota = remaining;
}

std::string StationMetrics::Text() const {
  std::lock_guard lock(m_mutex);
  std::string out;
  Head(out, "qx4400_units_total", "counter", "Units ended since the station started, by result.");
  out += "qx4400_units_total{result=\"pass\"} " + std::to_string(m_passed) + "\n";
  out += "qx4400_units_total{result=\"fail\"} " + std::to_string(m_failed) + "\n";

  Head(out, "qx4400_unit_duration_seconds", "histogram", "How long a unit took, start to end.");
  // Each bucket line includes all shorter units: runs of 7, 8 and 40 s give 0 at le 5, 2 at le 10
  // and 3 from le 45 on.
  long cumulative = 0;
  for (size_t i = 0; i < Buckets().size(); ++i) {
    cumulative += m_bucketCounts[i];
    out += "qx4400_unit_duration_seconds_bucket{le=\"" + Number(Buckets()[i]) + "\"} " +
           std::to_string(cumulative) + "\n";
  }
  // Adding the units past the last bound gives the total, which +Inf and _count must both show.
  cumulative += m_bucketCounts.back();
  out += "qx4400_unit_duration_seconds_bucket{le=\"+Inf\"} " + std::to_string(cumulative) + "\n";
  out += "qx4400_unit_duration_seconds_sum " + Number(m_durationSum) + "\n";
  out += "qx4400_unit_duration_seconds_count " + std::to_string(cumulative) + "\n";

  Head(out, "qx4400_ports", "gauge", "Watched ports, by state.");
  for (const PortPhase phase : kPhases) {
    long count = 0;
    for (const auto& [name, state] : m_ports) count += state == phase ? 1 : 0;
    out += "qx4400_ports{state=\"" + PortPhaseWord(phase) + "\"} " + std::to_string(count) + "\n";
  }

  Head(out, "qx4400_records_waiting", "gauge", "Records not yet in the central database.");
  out += "qx4400_records_waiting " + std::to_string(m_waiting) + "\n";
  // Left out until a first success, since a 0 would read as a time in 1970.
  if (m_lastSuccess) {
    Head(out, "qx4400_database_last_success_timestamp_seconds", "gauge",
         "When the central database last took the records waiting.");
    out += "qx4400_database_last_success_timestamp_seconds " + Number(*m_lastSuccess) + "\n";
  }
  if (m_quota) {
    Head(out, "qx4400_quota_remaining", "gauge", "Units the job's quota still allows.");
    out += "qx4400_quota_remaining " + std::to_string(*m_quota) + "\n";
  }
  Head(out, "qx4400_build_info", "gauge", "The loader's version and the firmware it programs.");
  // The value is a constant 1; the facts are in the labels, which is why they need escaping.
  out += "qx4400_build_info{version=\"" + MetricLabelValue(m_version) + "\",firmware=\"" +
         MetricLabelValue(m_firmware) + "\"} 1\n";
  return out;
}
