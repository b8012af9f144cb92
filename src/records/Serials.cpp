/*
 * Decides whether a scanned serial may be used for a unit, and gathers and prints a unit's
 * attempts from JSON records. SerialRefusal is the gate: it checks for a missing serial, then the
 * pattern, then an earlier pass, and the first refusal found is returned, with an empty string
 * meaning allowed. SerialsForPorts cleans and binds the serials given on a command line.
 * UnitAttempts selects, de-duplicates and sorts records, and AttemptsTable relies on that order
 * when it names the last result. The functions share no state; record fields are read through a
 * helper that treats a missing or mistyped string as empty.
 */
#include "records/Serials.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <unordered_set>

#include "serial/TerminalText.h"

namespace {

using nlohmann::ordered_json;

// Absent, null, non-string and empty values look the same to callers, which treat them all as "not
// given".
std::string Text(const ordered_json& object, const char* key) {
  if (!object.is_object()) return "";
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// The cast to unsigned char matters: tolower is undefined for a negative char, which bytes above
// 127 can be.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "ATMega 1.5.7, DSP/ARM 2.4.c", or "-" for none.
std::string Versions(const ordered_json& versions) {
  if (!versions.is_object()) return "-";
  const std::string atmega = Text(versions, "atmega"), dspArm = Text(versions, "dsp_arm");
  // With both versions absent the text is a single "-"; with one absent only its place is, so an
  // atmega of 1.5.7 alone gives "ATMega 1.5.7, DSP/ARM -".
  if (atmega.empty() && dspArm.empty()) return "-";
  return "ATMega " + (atmega.empty() ? "-" : atmega) + ", DSP/ARM " +
         (dspArm.empty() ? "-" : dspArm);
}

// Three decimals, so 1.25 becomes "1.250 ms"; null or any other non-number becomes "-".
std::string Milliseconds(const ordered_json& value) {
  if (!value.is_number()) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f ms", value.get<double>());
  return text;
}

}  // namespace

std::string CleanScan(const std::string& scan) {
  const auto blank = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  // The second loop stops at begin, so a scan of nothing but blanks yields "". Blanks inside stay:
  // " SN 1\r\n" becomes "SN 1".
  size_t begin = 0, end = scan.size();
  while (begin < end && blank(static_cast<unsigned char>(scan[begin]))) ++begin;
  while (end > begin && blank(static_cast<unsigned char>(scan[end - 1]))) --end;
  return scan.substr(begin, end - begin);
}

std::string PatternRefusal(const std::string& serial, const std::optional<std::string>& pattern) {
  if (!pattern) return "";
  try {
    // regex_match has to cover the whole serial, so SN[0-9]+ accepts SN12 and refuses XSN12. Both
    // compiling and matching can throw regex_error, hence both are inside the try.
    if (std::regex_match(serial, std::regex(*pattern, std::regex::ECMAScript))) return "";
  } catch (const std::regex_error&) {
    // A job's pattern is checked when the job is made; one that is not a
    // pattern lets no serial through rather than every one.
    return "the job's serial pattern " + TerminalText(*pattern) + " is not a regular expression";
  }
  return "the serial \"" + TerminalText(serial) + "\" does not match the job's pattern " +
         TerminalText(*pattern);
}

std::string RecordJobId(const ordered_json& record) {
  if (!record.is_object()) return "";
  const auto job = record.find("job");
  if (job == record.end()) return "";
  if (job->is_object()) return Text(*job, "job_id");
  return "";
}

// Times are compared as text, which gives time order as long as they share one UTC form such as
// 2027-01-01T09:14:03Z. On equal times the record met first is kept, and one without a time sorts
// before all others. An empty jobId would match records that ran without a job; SerialRefusal
// returns before calling with one.
std::optional<ordered_json> PassedUnder(const std::vector<ordered_json>& records,
                                        const std::string& serial, const std::string& jobId) {
  std::optional<ordered_json> first;
  for (const ordered_json& record : records) {
    if (Text(record, "serial") != serial || Text(record, "result") != "pass") continue;
    if (RecordJobId(record) != jobId) continue;
    if (!first || Text(record, "time") < Text(*first, "time")) first = record;
  }
  return first;
}

std::string ReworkRefusal(const std::string& serial, const ordered_json& passed,
                          const std::string& today) {
  const std::string time = Text(passed, "time");  // 2027-01-01T09:14:03Z
  std::string when = time;
  // The length check guarantees that the five characters of HH:MM exist before they are cut out.
  // For 2027-01-01T09:14:03Z the text is "09:14" if today is 2027-01-01, else "2027-01-01 09:14";
  // a time of another shape is shown as it stands.
  if (time.size() >= 16 && time[10] == 'T')
    when = time.compare(0, 10, today) == 0 ? time.substr(11, 5)
                                           : time.substr(0, 10) + " " + time.substr(11, 5);
  return TerminalText(serial) + " passed on station " + TerminalText(Text(passed, "station")) +
         " at " + TerminalText(when) + "; this job allows no rework";
}

std::string ScanNeededText(const std::string& port) {
  return "scan the serial of the unit on " + port;
}

std::string ScannedTwiceText(const std::string& serial, const std::string& port) {
  return TerminalText(serial) + " is already scanned for " +
         (port.empty() ? std::string("the next unit") : "the unit on " + port);
}

std::vector<ordered_json> UnitAttempts(const std::vector<ordered_json>& records,
                                       const std::string& key) {
  std::string serial = key;
  // Serials are tried first and compared exactly, while unit ids are compared without regard to
  // letter case.
  const bool bySerial = std::any_of(records.begin(), records.end(), [&](const ordered_json& r) {
    return Text(r, "serial") == key;
  });
  if (!bySerial) {
    // A unit id: its serial, if it had one, names the unit's other attempts.
    serial.clear();
    // If no serial is found here it stays empty, which makes the selection below compare unit ids
    // instead of serials.
    for (const ordered_json& record : records)
      if (Lower(Text(record, "unit_id")) == Lower(key)) serial = Text(record, "serial");
  }
  std::vector<ordered_json> attempts;
  std::unordered_set<std::string> seen;
  for (const ordered_json& record : records) {
    const bool match = serial.empty() ? Lower(Text(record, "unit_id")) == Lower(key)
                                      : Text(record, "serial") == serial;
    if (!match) continue;
    // The first copy in input order is kept. Records without a unit id are all kept, since nothing
    // marks them as copies.
    const std::string id = Lower(Text(record, "unit_id"));
    if (!id.empty() && !seen.insert(id).second) continue;  // a line sent twice is one attempt
    attempts.push_back(record);
  }
  // Stable, so attempts with equal times stay in input order. AttemptsTable takes the back element
  // as the latest attempt and depends on this sort.
  std::stable_sort(attempts.begin(), attempts.end(),
                   [](const ordered_json& a, const ordered_json& b) {
                     return Text(a, "time") < Text(b, "time");
                   });
  return attempts;
}

ordered_json AttemptsJson(const std::string& key, const std::vector<ordered_json>& attempts) {
  ordered_json list = ordered_json::array();
  for (const ordered_json& r : attempts) {
    // A missing field becomes null, so each history entry has the same keys whatever its record
    // held.
    const auto field = [&](const char* name) {
      const auto it = r.find(name);
      return it == r.end() ? ordered_json() : *it;
    };
    // The object check below is needed because value() throws on anything but an object; a record
    // without a job gets null for name and lot.
    const ordered_json job = field("job");
    list.push_back({{"time", field("time")},
                    {"unit_id", field("unit_id")},
                    {"serial", field("serial")},
                    {"station", field("station")},
                    {"port", field("port")},
                    {"job", job.is_object() ? job.value("name", ordered_json()) : ordered_json()},
                    {"lot", job.is_object() ? job.value("lot", ordered_json()) : ordered_json()},
                    {"result", field("result")},
                    {"reason", field("reason")},
                    {"before", field("before")},
                    {"after", field("after")},
                    {"duration_s", field("duration_s")},
                    {"link", field("link")}});
  }
  return {{"unit", key}, {"attempts", list.size()}, {"history", list}};
}

// The attempts must be in time order, as UnitAttempts returns them, because the heading takes its
// serial and result from the last one. Each must be a JSON object, since value() throws otherwise.
std::string AttemptsTable(const std::string& key, const std::vector<ordered_json>& attempts) {
  // Asked by a unit id, the unit is still named by its serial.
  const std::string serial = attempts.empty() ? "" : Text(attempts.back(), "serial");
  std::string text = TerminalText(serial.empty() ? key : serial) + ": ";
  if (attempts.empty()) return text + "no attempt in these records\n";
  text += std::to_string(attempts.size()) + (attempts.size() == 1 ? " attempt" : " attempts") +
          ", the last " + (Text(attempts.back(), "result") == "pass" ? "passed" : "failed") + "\n";
  int n = 0;
  for (const ordered_json& r : attempts) {
    const ordered_json job = r.value("job", ordered_json());
    const std::string jobName = Text(job, "name"), lot = Text(job, "lot");
    const auto safe = [](const std::string& s) { return TerminalText(s.empty() ? "-" : s); };
    // Stays "-" unless the record holds a numeric duration.
    char duration[32] = "-";
    if (const auto d = r.find("duration_s"); d != r.end() && d->is_number())
      std::snprintf(duration, sizeof duration, "%.3f s", d->get<double>());
    text += "\n" + std::to_string(++n) + ". " + safe(Text(r, "time")) + "  station " +
            safe(Text(r, "station")) + "  port " + safe(Text(r, "port")) + "  job " +
            safe(jobName) + "  lot " + safe(lot) + "\n";
    const std::string result = Text(r, "result");
    const std::string reason = Text(r, "reason");
    text += "   " + safe(result) +
            (reason.empty() || result == "pass" ? "" : ": " + TerminalText(reason)) + "  (" +
            duration + ", unit " + safe(Text(r, "unit_id")) + ")\n";
    text += "   before " + TerminalText(Versions(r.value("before", ordered_json()))) + "; after " +
            TerminalText(Versions(r.value("after", ordered_json()))) + "\n";
    // The link line is left out when the record has no link object. Within it each absent figure
    // is shown as "-", so a lone median of 1.25 reads "turnaround median 1.250 ms, p99 -, -
    // resends".
    const ordered_json link = r.value("link", ordered_json());
    if (link.is_object()) {
      const ordered_json turnaround = link.value("turnaround_ms", ordered_json());
      const ordered_json resends = link.value("resends", ordered_json());
      text += "   link: turnaround median " +
              Milliseconds(turnaround.is_object() ? turnaround.value("median", ordered_json())
                                                  : ordered_json()) +
              ", p99 " +
              Milliseconds(turnaround.is_object() ? turnaround.value("p99", ordered_json())
                                                  : ordered_json()) +
              ", " + (resends.is_number() ? std::to_string(resends.get<long long>()) : "-") +
              " resends, adapter " + safe(Text(link, "adapter")) + "\n";
    }
  }
  return text;
}

std::string SerialsForPorts(const std::vector<std::string>& given,
                            const std::vector<std::string>& ports,
                            std::vector<std::pair<std::string, std::string>>& bound) {
  // On an error, bound keeps the pairs accepted before the bad value, so callers should use it
  // only when "" is returned.
  bound.clear();
  for (const std::string& value : given) {
    std::string port, serial = value;
    // The part before "=" counts as a port only if it is one of the ports given. With COM3 alone,
    // "COM3=SN1" binds SN1, while "A=B" is taken whole as the serial.
    if (const size_t eq = value.find('=');
        eq != std::string::npos &&
        std::find(ports.begin(), ports.end(), value.substr(0, eq)) != ports.end()) {
      port = value.substr(0, eq);
      serial = value.substr(eq + 1);
    } else if (ports.size() == 1) {
      port = ports[0];
    } else {
      return "--serial " + TerminalText(value) +
             ": with several --port, give each its serial as PORT=SN (COM3=SN10004711)";
    }
    // Cleaned before the checks below, so that "SN1 " and "SN1" count as the same serial and a
    // blank one as empty.
    serial = CleanScan(serial);
    if (serial.empty()) return "--serial for " + port + " is empty";
    // Keeps the binding one to one: a port has one serial and a serial one port. Two plain serials
    // for a single port end in the first refusal.
    for (const auto& [otherPort, otherSerial] : bound) {
      if (otherPort == port) return "--serial: " + port + " is given two serials";
      if (otherSerial == serial) return "--serial: " + ScannedTwiceText(serial, otherPort);
    }
    bound.emplace_back(port, serial);
  }
  return "";
}

std::string SerialRefusal(const std::optional<std::string>& serial, const std::string& port,
                          const SerialRules& rules, const std::string& jobId,
                          const std::vector<ordered_json>& earlier, const std::string& today) {
  // No serial at all passes unless the job requires one, and then neither the pattern nor earlier
  // passes are looked at.
  if (!serial) return rules.required ? ScanNeededText(port) : "";
  if (std::string refusal = PatternRefusal(*serial, rules.pattern); !refusal.empty())
    return refusal;
  // An earlier pass blocks only within the same job, so without a job id there is nothing to
  // compare.
  if (rules.rework || jobId.empty()) return "";
  if (const auto passed = PassedUnder(earlier, *serial, jobId))
    return ReworkRefusal(*serial, *passed, today);
  return "";
}
