// Serial numbers in the records: --serial for the ports of a command, the
// job's pattern, a unit's attempts across stations, the yields and the
// summary's filters.
#include "records/Serials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "records/Summary.h"

namespace {

using nlohmann::ordered_json;
using ::testing::HasSubstr;

// SerialsForPorts returns the problem as text, empty on success, and fills bound with pairs of
// port and serial. The rows fix its rules: spaces around a serial are dropped, and text before "="
// counts as a port only when the command has that port. So "A=B" for COM3 alone stays a whole
// serial, while "COM3=SN1" is split.
TEST(SerialOption, OneSerialOrOnePerPort) {
  // In the rows with a problem the {} for bound is not compared, so they say nothing about what
  // the vector holds after a refusal.
  const struct {
    std::vector<std::string> given;
    std::vector<std::string> ports;
    std::vector<std::pair<std::string, std::string>> bound;
    const char* problem;  // a part of it; "" when fine
  } cases[] = {
      {{"SN1"}, {"COM3"}, {{"COM3", "SN1"}}, ""},
      {{" SN1 "}, {"COM3"}, {{"COM3", "SN1"}}, ""},
      {{"COM3=SN1", "COM4=SN2"}, {"COM3", "COM4"}, {{"COM3", "SN1"}, {"COM4", "SN2"}}, ""},
      {{"A=B"}, {"COM3"}, {{"COM3", "A=B"}}, ""},  // no port of the command: all serial
      {{"COM4=SN2"}, {"COM3", "COM4"}, {{"COM4", "SN2"}}, ""},  // COM3 goes without
      {{}, {"COM3"}, {}, ""},
      {{"SN1"}, {"COM3", "COM4"}, {}, "with several --port, give each its serial as PORT=SN"},
      {{"COM3=SN1", "COM3=SN2"}, {"COM3", "COM4"}, {}, "COM3 is given two serials"},
      {{"COM3=SN1", "COM4=SN1"},
       {"COM3", "COM4"},
       {},
       "SN1 is already scanned for the unit on COM3"},
      {{"COM3="}, {"COM3", "COM4"}, {}, "--serial for COM3 is empty"},
  };
  for (const auto& c : cases) {
    // A fresh vector for each row, so pairs bound by an earlier row cannot show up in this one.
    std::vector<std::pair<std::string, std::string>> bound;
    const std::string problem = SerialsForPorts(c.given, c.ports, bound);
    if (std::string(c.problem).empty()) {
      EXPECT_EQ(problem, "");
      // Vector equality also fixes the order of the pairs, here that of the ports.
      EXPECT_EQ(bound, c.bound);
    } else {
      EXPECT_THAT(problem, HasSubstr(c.problem));
    }
  }
}

// PatternRefusal gives the reason a serial is refused, or "" when it is fine. The pattern must
// cover the whole serial: seven digits, nine digits, a leading x and a trailing newline are each
// refused, though two of them contain a matching part.
TEST(SerialPattern, AnchoredAndShownEscaped) {
  const std::optional<std::string> pattern = "SN[0-9]{8}";
  EXPECT_EQ(PatternRefusal("SN10004711", pattern), "");
  // With no pattern in the job, whatever serial comes is accepted.
  EXPECT_EQ(PatternRefusal("anything", std::nullopt), "");
  for (const char* bad : {"SN1000471", "SN100047111", "xSN10004711", "SN10004711\n"})
    EXPECT_THAT(PatternRefusal(bad, pattern), HasSubstr("does not match the job's pattern")) << bad;
  // Control bytes from a scanned serial must reach the message as visible text, here \x1b and \x07
  // inside quotes; printed raw, they could drive the terminal that shows the message.
  EXPECT_THAT(PatternRefusal("\x1b]0;x\x07", pattern), HasSubstr("\"\\x1b]0;x\\x07\""));
  // The unclosed bracket makes the pattern itself invalid. That has to come back as a refusal text
  // too; an exception escaping from the regex would fail this test.
  EXPECT_THAT(PatternRefusal("SN1", std::string("SN[")), HasSubstr("is not a regular expression"));
}

// One unit failed on st1, programmed again on st2 and passed; two passed at
// once; one interrupted by the operator, which is in no yield.
std::vector<ordered_json> LineRecords() {
  // The order matters to the tests below. SN2 at 08:05 stands before SN1 at 08:00, so the list is
  // not sorted by time; records[1] must stay a1, and the last record must stay the one with a null
  // serial.
  const char* lines[] = {
      R"({"unit_id":"b2","serial":"SN2","time":"2027-01-01T08:05:00Z","station":"st1","port":"COM1","result":"pass","reason":""})",
      R"({"unit_id":"a1","serial":"SN1","time":"2027-01-01T08:00:00Z","station":"st1","port":"COM2","result":"fail","reason":"COM2: the device was disconnected.","job":{"job_id":"j","name":"Order 4711","lot":"L1"},"before":{"atmega":"1.5.6","dsp_arm":"2.4.b"},"after":null,"duration_s":12.5,"link":{"adapter":null,"turnaround_ms":{"median":1.25,"p99":3.5},"resends":2}})",
      R"({"unit_id":"a2","serial":"SN1","time":"2027-01-01T09:00:00Z","station":"st2","port":"COM5","result":"pass","reason":"","job":{"job_id":"j","name":"Order 4711","lot":"L1"},"before":null,"after":{"atmega":"1.5.7","dsp_arm":"2.4.c","voltage":3100,"tuning":42},"duration_s":61,"link":{"adapter":"FTDI FT232R","turnaround_ms":{"median":1.0,"p99":2.0},"resends":0}})",
      R"({"unit_id":"c3","serial":"SN3","time":"2027-01-01T09:10:00Z","station":"st2","port":"COM5","result":"pass","reason":""})",
      R"({"unit_id":"d4","serial":"SN4","time":"2027-01-01T09:20:00Z","station":"st2","port":"COM6","result":"fail","reason":"interrupted"})",
      R"({"unit_id":"e5","serial":null,"time":"2027-01-01T09:30:00Z","station":"st2","port":"COM6","result":"fail","reason":"COM6: the device was disconnected."})",
  };
  std::vector<ordered_json> records;
  for (const char* line : lines) records.push_back(ordered_json::parse(line));
  return records;
}

TEST(SerialYield, FirstPassAndFinalYieldOverSerialsInterruptedApart) {
  const Summary s = Summarise(LineRecords());
  // Six records less the interrupted d4.
  EXPECT_EQ(s.units, 5);
  EXPECT_EQ(s.passed, 3);
  EXPECT_EQ(s.failed, 2);
  EXPECT_EQ(s.interrupted, 1);
  EXPECT_DOUBLE_EQ(s.passRate, 0.6);
  // SN1, SN2 and SN3. The unit e5 has no serial, so it counts among the units and failures but not
  // here.
  EXPECT_EQ(s.serials, 3);  // SN4 was only interrupted
  // ASSERT rather than EXPECT, because the optionals are dereferenced right after.
  ASSERT_TRUE(s.firstPassYield && s.finalYield);
  EXPECT_DOUBLE_EQ(*s.firstPassYield, 2.0 / 3);  // SN1's first attempt failed
  // SN1 passed on its second attempt at st2, so all three serials end with a pass.
  EXPECT_DOUBLE_EQ(*s.finalYield, 1.0);
  EXPECT_EQ(s.reworked, 1);
  // One cause, one line, whichever port it was on.
  EXPECT_EQ(s.byReason, (std::map<std::string, int>{{"the device was disconnected.", 2}}));
  EXPECT_EQ(s.byStation.at("st1").units, 2);
  EXPECT_EQ(s.byStation.at("st2").passed, 2);

  const ordered_json json = SummaryJson(s);
  // The JSON carries the yield rounded to four decimals: 2/3 becomes 0.6667, whereas the Summary
  // above keeps full precision.
  EXPECT_EQ(json["first_pass_yield"], 0.6667);
  EXPECT_EQ(json["final_yield"], 1.0);
  EXPECT_EQ(json["reworked"], 1);
  EXPECT_EQ(json["interrupted"], 1);
  // Three units are a2, c3 and e5; the interrupted d4 is left out per station as well. Comparing
  // ordered_json objects also compares the order of their keys.
  EXPECT_EQ(json["by_station"]["st2"], (ordered_json{{"units", 3}, {"passed", 2}, {"failed", 1}}));
  const std::string table = SummaryTable(s);
  EXPECT_THAT(table, HasSubstr("interrupted 1 (not counted above)"));
  EXPECT_THAT(table, HasSubstr("serials 3: first-pass yield 66.7 %, final yield 100.0 %, 1 needed "
                               "more than one attempt"));

  // Without serials there is no yield to give.
  EXPECT_FALSE(Summarise({LineRecords().back()}).firstPassYield);
  // A yield that cannot be given reads as null in the JSON, not as 0, which would look like a line
  // where everything failed.
  EXPECT_TRUE(SummaryJson(Summarise({LineRecords().back()}))["final_yield"].is_null());
}

// A serial's first and last attempts go by their start, whatever the order of
// the records; at the same start, the order of the records decides.
TEST(SerialYield, AttemptsGoByTheirStartAndTiesByTheRecordsOrder) {
  // SN9 has two attempts at 09:00, a pass and then a fail. If sorting by time swapped such ties,
  // SN9 would end with a pass and the final yield would be 2/3 instead of 1/3.
  const char* lines[] = {
      R"({"unit_id":"1","serial":"SN9","time":"2027-01-01T09:00:00Z","result":"pass"})",
      R"({"unit_id":"2","serial":"SN9","time":"2027-01-01T08:00:00Z","result":"fail"})",
      R"({"unit_id":"3","serial":"SN9","time":"2027-01-01T09:00:00Z","result":"fail"})",
      R"({"unit_id":"4","serial":"SN8","time":"2027-01-01T08:00:00Z","result":"pass"})",
      R"({"unit_id":"5","serial":"SN8","time":"2027-01-01T08:00:00Z","result":"fail"})",
      R"({"unit_id":"6","serial":"SN7","time":"2027-01-01T10:00:00Z","result":"pass"})",
      R"({"unit_id":"7","serial":"SN7","time":"2027-01-01T07:00:00Z","result":"fail"})",
  };
  std::vector<ordered_json> records;
  for (const char* line : lines) records.push_back(ordered_json::parse(line));
  const Summary s = Summarise(records);
  EXPECT_EQ(s.serials, 3);
  // Each of the three serials has at least two attempts, and that alone makes it reworked,
  // whatever the results were.
  EXPECT_EQ(s.reworked, 3);
  // First attempts: SN9 failed (08:00), SN8 passed (the first at 08:00), SN7 failed (07:00).
  EXPECT_DOUBLE_EQ(*s.firstPassYield, 1.0 / 3);
  // Last attempts: SN9 failed (the last at 09:00), SN8 failed, SN7 passed (10:00).
  EXPECT_DOUBLE_EQ(*s.finalYield, 1.0 / 3);
}

TEST(SerialYield, TheFiltersTakeStationAndTimeSpan) {
  const std::vector<ordered_json> records = LineRecords();
  // Dereferences without a check, so the times in the table must be valid UTC texts.
  const auto at = [](const char* utc) { return *ParseUtcTime(utc); };
  // A filter is lower time, upper time, station; an empty station takes them all. The lower bound
  // is inclusive and the upper exclusive: from 08:00 to 09:01 keeps a1 at exactly 08:00, while an
  // upper bound of 09:00 drops a2.
  const struct {
    SummaryFilter filter;
    int units;
    int reworked;
  } cases[] = {
      {{std::nullopt, std::nullopt, "st1"}, 2, 0},
      {{std::nullopt, std::nullopt, "st3"}, 0, 0},
      {{at("2027-01-01T08:30:00Z"), std::nullopt, ""}, 3, 0},
      {{std::nullopt, at("2027-01-01T09:00:00Z"), ""}, 2, 0},  // until is before
      {{at("2027-01-01T08:00:00Z"), at("2027-01-01T09:01:00Z"), "st2"}, 1, 0},
      {{at("2027-01-01T08:00:00Z"), at("2027-01-01T09:01:00Z"), ""}, 3, 1},
  };
  for (const auto& c : cases) {
    const Summary s = Summarise(records, c.filter);
    EXPECT_EQ(s.units, c.units) << c.filter.station;
    // Rework is judged on what the filter leaves. SN1 failed on st1 and passed on st2, so
    // filtering by st1 sees one attempt and no rework; only the last row holds both.
    EXPECT_EQ(s.reworked, c.reworked) << c.filter.station;
  }
}

// Local times in, as people write them; a Z time stays UTC.
TEST(SummaryWhen, LocalTimesDatesAndSpans) {
  const char* saved = std::getenv("TZ");
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // UTC+1 in January, no zone files needed
  tzset();
  // That is 11:00 local time on 2 January, so "today" starts at local midnight, 23:00 UTC on the
  // 1st. Passing now in keeps the relative rows independent of the real clock.
  const double now = *ParseUtcTime("2027-01-02T10:00:00Z");
  // A nullopt in utc means the text must be refused. Dates and hours out of range, such as 30
  // February or 25:00, may not roll over into the next month or day.
  const struct {
    const char* text;
    std::optional<const char*> utc;
  } cases[] = {
      {"2027-01-01 18:30", "2027-01-01T17:30:00Z"},
      {"2027-01-01 18:30:15", "2027-01-01T17:30:15Z"},
      {"2027-01-01T18:30", "2027-01-01T17:30:00Z"},
      {"2027-01-01", "2026-12-31T23:00:00Z"},
      {"2027-01-01T18:30:00Z", "2027-01-01T18:30:00Z"},
      {"today", "2027-01-01T23:00:00Z"},
      {"yesterday", "2026-12-31T23:00:00Z"},
      {"8h", "2027-01-02T02:00:00Z"},
      {"30m", "2027-01-02T09:30:00Z"},
      {"2d", "2026-12-31T10:00:00Z"},
      {"", std::nullopt},
      {"h", std::nullopt},
      {"8x", std::nullopt},
      {"tomorrow", std::nullopt},
      {"2027-02-30", std::nullopt},
      {"2027-01-01 25:00", std::nullopt},
      {"2027-01-01 18:30 extra", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<double> got = ParseWhen(c.text, now);
    if (c.utc)
      EXPECT_EQ(got, ParseUtcTime(*c.utc)) << c.text;
    else
      EXPECT_EQ(got, std::nullopt) << c.text;
  }
  // TZ belongs to the whole process, so other tests in this binary would inherit it. The checks
  // above are EXPECTs, which do not leave the function, so a failing row still gets here. A
  // variable that was unset is unset again rather than left empty.
  if (saved != nullptr)
    setenv("TZ", saved, 1);
  else
    unsetenv("TZ");
  tzset();
}

// The key may be a serial or a unit id. An id leads to the serial of its record and from there to
// each attempt with that serial, so "A2" finds a1 as well; the case of the id does not matter.
TEST(UnitHistory, BySerialOrByAnyOfItsUnitIdsInTimeOrder) {
  const std::vector<ordered_json> records = LineRecords();
  const auto ids = [](const std::vector<ordered_json>& attempts) {
    std::vector<std::string> list;
    for (const ordered_json& a : attempts) list.push_back(a["unit_id"]);
    return list;
  };
  EXPECT_EQ(ids(UnitAttempts(records, "SN1")), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(ids(UnitAttempts(records, "A2")), (std::vector<std::string>{"a1", "a2"}));
  // Without a serial there is nothing to link attempts by, so the id finds just its own record.
  EXPECT_EQ(ids(UnitAttempts(records, "e5")), (std::vector<std::string>{"e5"}));
  EXPECT_TRUE(UnitAttempts(records, "SN9").empty());
  // A line sent twice (in two files) is one attempt.
  std::vector<ordered_json> twice = records;
  // This is a1 again, which must not become a third attempt.
  twice.push_back(records[1]);
  EXPECT_EQ(ids(UnitAttempts(twice, "SN1")), (std::vector<std::string>{"a1", "a2"}));

  // The history flattens the job: its name and lot stand directly in the entry, while the versions
  // under "after" stay nested.
  const ordered_json json = AttemptsJson("SN1", UnitAttempts(records, "SN1"));
  EXPECT_EQ(json["attempts"], 2);
  EXPECT_EQ(json["history"][0]["station"], "st1");
  EXPECT_EQ(json["history"][0]["job"], "Order 4711");
  EXPECT_EQ(json["history"][0]["lot"], "L1");
  EXPECT_EQ(json["history"][1]["after"]["atmega"], "1.5.7");
  EXPECT_THAT(AttemptsTable("SN9", {}), HasSubstr("SN9: no attempt in these records"));
}

}  // namespace
