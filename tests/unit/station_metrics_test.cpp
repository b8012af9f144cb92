// The station's metrics text: the histogram's buckets at their edges, ports
// by state, the database's last success only after a pass that went
// through, the optional series, and label values escaped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "web/StationMetrics.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Feeds unit results, port changes, database status and a quota straight into StationMetrics and
// checks the text it returns, with no station or web server running. Unit and Port build the
// inputs, and HasLine looks for whole lines in the output. Each test makes its own StationMetrics,
// so counts never carry over from one test to another.
UnitRecord Unit(bool passed, double seconds) {
  UnitRecord record;
  record.passed = passed;
  record.durationSeconds = seconds;
  record.unitId = "unit-that-must-not-show";
  record.serial = "SN-MUST-NOT-SHOW";
  return record;
}

StationPort Port(const std::string& name, PortPhase phase) {
  StationPort port;
  port.name = name;
  port.phase = phase;
  return port;
}

// The newlines on both sides make the match exact, so a value of 3 isn't found inside 30. It also
// means a sample on the very first line, or a last line without a newline, would not be found.
bool HasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(StationMetrics, HistogramCountsEachUnitInTheFirstBucketThatHoldsIt) {
  StationMetrics metrics("2.0", "built-in");
  // An edge belongs to its bucket (le: less or equal); past the last bound
  // only +Inf holds it.
  for (double seconds : {5.0, 5.01, 60.0, 301.0})
    metrics.OnUnit(Port("COM1", PortPhase::Passed), Unit(true, seconds));
  // A failed unit is timed too: its 1.5 s joins the 5.0 s unit in the bucket of 5, and the count
  // becomes 5 while only 4 units passed.
  metrics.OnUnit(Port("COM1", PortPhase::Failed), Unit(false, 1.5));
  const std::string text = metrics.Text();
  const struct {
    const char* bound;
    int cumulative;
  } buckets[] = {{"5", 2}, {"10", 3}, {"45", 3}, {"60", 4}, {"300", 4}, {"+Inf", 5}};
  for (const auto& b : buckets)
    EXPECT_TRUE(HasLine(text, std::string("qx4400_unit_duration_seconds_bucket{le=\"") + b.bound +
                                  "\"} " + std::to_string(b.cumulative)))
        << b.bound << "\n"
        << text;
  EXPECT_TRUE(HasLine(text, "qx4400_unit_duration_seconds_count 5")) << text;
  EXPECT_TRUE(HasLine(text, "qx4400_unit_duration_seconds_sum 372.50999999999999")) << text;
  EXPECT_TRUE(HasLine(text, "qx4400_units_total{result=\"pass\"} 4")) << text;
  EXPECT_TRUE(HasLine(text, "qx4400_units_total{result=\"fail\"} 1")) << text;
  // Unit() fills in a serial and a unit id just for these two checks: neither may reach the
  // metrics text.
  EXPECT_THAT(text, Not(HasSubstr("MUST-NOT-SHOW")));
  EXPECT_THAT(text, Not(HasSubstr("unit-that")));
}

TEST(StationMetrics, PortsByStateFollowTheirChangesAndRemovals) {
  StationMetrics metrics("2.0", "built-in");
  metrics.OnPortChanged(Port("COM1", PortPhase::Waiting));
  metrics.OnPortChanged(Port("COM2", PortPhase::Waiting));
  metrics.OnPortChanged(Port("COM3", PortPhase::Absent));
  metrics.OnPortChanged(Port("COM1", PortPhase::Programming));  // the same port, again
  metrics.OnPortRemoved("COM3");
  const std::string text = metrics.Text();
  const struct {
    const char* state;
    int count;
  } states[] = {{"absent", 0}, {"waiting", 1}, {"programming", 1}, {"passed", 0}, {"failed", 0}};
  for (const auto& s : states)
    EXPECT_TRUE(HasLine(
        text, std::string("qx4400_ports{state=\"") + s.state + "\"} " + std::to_string(s.count)))
        << s.state << "\n"
        << text;
}

TEST(StationMetrics, DatabaseLastSuccessOnlyAfterAPassThatWentThrough) {
  StationMetrics metrics("2.0", "built-in");
  const auto at = [](int seconds) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  };
  EXPECT_THAT(metrics.Text(), Not(HasSubstr("qx4400_database_last_success_timestamp_seconds")));

  SenderStatus status;
  status.counted = true;
  status.waiting = 3;
  // A pass that ended in an error: the waiting count is published, but the time 1000 must not
  // appear as a success.
  status.passes = 1;
  status.lastError = "could not connect";
  metrics.SetDatabase(status, at(1000));
  std::string text = metrics.Text();
  EXPECT_TRUE(HasLine(text, "qx4400_records_waiting 3")) << text;
  EXPECT_THAT(text, Not(HasSubstr("last_success")));

  status.passes = 2;
  status.lastError.clear();
  status.waiting = 0;
  metrics.SetDatabase(status, at(2000));
  // No new pass since: the time stays that of the pass.
  metrics.SetDatabase(status, at(3000));
  text = metrics.Text();
  EXPECT_TRUE(HasLine(text, "qx4400_database_last_success_timestamp_seconds 2000")) << text;
  EXPECT_TRUE(HasLine(text, "qx4400_records_waiting 0")) << text;
}

TEST(StationMetrics, QuotaOnlyWithOneAndLabelsEscaped) {
  StationMetrics metrics("2.0", "line \"B\"\\jobs\n2027.qxfw");
  EXPECT_THAT(metrics.Text(), Not(HasSubstr("qx4400_quota_remaining")));
  metrics.SetQuotaRemaining(42);
  const std::string text = metrics.Text();
  EXPECT_TRUE(HasLine(text, "qx4400_quota_remaining 42")) << text;
  // Quote, backslash and newline each come out as a two-character escape; a raw newline would cut
  // the sample in two.
  EXPECT_TRUE(HasLine(
      text, "qx4400_build_info{version=\"2.0\",firmware=\"line \\\"B\\\"\\\\jobs\\n2027.qxfw\"} 1"))
      << text;
  // Every series has its HELP and TYPE.
  for (const char* name :
       {"qx4400_units_total", "qx4400_unit_duration_seconds", "qx4400_ports",
        "qx4400_records_waiting", "qx4400_quota_remaining", "qx4400_build_info"}) {
    EXPECT_THAT(text, HasSubstr(std::string("# HELP ") + name + " ")) << name;
    EXPECT_THAT(text, HasSubstr(std::string("# TYPE ") + name + " ")) << name;
  }
}

}  // namespace
