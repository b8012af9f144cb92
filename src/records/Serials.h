// Serial numbers: the label a line scans for each unit, the job's rules for
// it, and a unit's attempts across stations.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// What a job asks of the serials of its units.
struct SerialRules {
  bool required = false;               // a unit without a serial waits for one
  std::optional<std::string> pattern;  // anchored: the whole serial must match
  bool rework = false;                 // a serial that passed may be programmed again
};

// A scan as a scanner types it, without the blanks and line end around it.
std::string CleanScan(const std::string& scan);

// "" when the serial may be bound under these rules' pattern; else the
// refusal line, the scan shown escaped.
std::string PatternRefusal(const std::string& serial, const std::optional<std::string>& pattern);

// The job id a record ran under; "" without a job.
std::string RecordJobId(const nlohmann::ordered_json& record);

// The first record among `records` in which `serial` passed under `jobId`;
// none when it never did.
std::optional<nlohmann::ordered_json> PassedUnder(
    const std::vector<nlohmann::ordered_json>& records, const std::string& serial,
    const std::string& jobId);

// "SN10004711 passed on station line1-st2 at 09:14; this job allows no
// rework": the refusal for a serial that passed before. `today` is the UTC
// date (YYYY-MM-DD) on which only the time of day is shown.
std::string ReworkRefusal(const std::string& serial, const nlohmann::ordered_json& passed,
                          const std::string& today);

// "scan the serial of the unit on COM3"
std::string ScanNeededText(const std::string& port);

// "SN10004711 is already scanned for the unit on COM3" ("for the next unit"
// without a port)
std::string ScannedTwiceText(const std::string& serial, const std::string& port);

// The attempts of one unit: the records whose serial is `key` or, when none
// has it, whose unit_id is `key` (and then every record of that unit's serial
// too); in time order, each unit once.
std::vector<nlohmann::ordered_json> UnitAttempts(const std::vector<nlohmann::ordered_json>& records,
                                                 const std::string& key);

// The attempts as a table for a terminal (text from devices and files made
// safe), and as one JSON object.
std::string AttemptsTable(const std::string& key,
                          const std::vector<nlohmann::ordered_json>& attempts);
nlohmann::ordered_json AttemptsJson(const std::string& key,
                                    const std::vector<nlohmann::ordered_json>& attempts);

// The serials of `--serial` for the ports of one command: "SN" with one port,
// or "PORT=SN" for each of several. "" with `bound` filled (port -> serial),
// or what is wrong, one line.
std::string SerialsForPorts(const std::vector<std::string>& given,
                            const std::vector<std::string>& ports,
                            std::vector<std::pair<std::string, std::string>>& bound);

// Why the unit on `port` may not be programmed with `serial` under a job's
// rules ("" when it may): a required serial missing, the pattern, or a pass
// under the job among `earlier` (the local record and the database) without
// rework.
std::string SerialRefusal(const std::optional<std::string>& serial, const std::string& port,
                          const SerialRules& rules, const std::string& jobId,
                          const std::vector<nlohmann::ordered_json>& earlier,
                          const std::string& today);
