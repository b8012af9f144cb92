/*
 * Turns the live state of a station into one row of text and JSON and hands it to the sender,
 * merging changes that come close together. A listener call arms a timer through Soon; when it
 * fires, Publish reads the station afresh through StationStateOf, which builds each port's entry
 * with PortJson. Nothing is gathered from the events themselves, so a change only has to trigger a
 * publish. The station and the sender are held by reference and must outlive the feed.
 */
#include "line/StationFeed.h"

#include "Version.h"
#include "records/RecordFromRun.h"

std::string DeviceTextUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Control characters become spaces, so a line break cannot split the text; those at either end
    // fall to the trim below.
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A byte from 0x80 up becomes two: 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
      // Converted text must not pass through here again, or these bytes would be encoded twice.
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  const auto first = out.find_first_not_of(' ');
  // Blank or empty text ends here, since substr throws when its start is npos.
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::string PortPhaseWord(PortPhase phase) {
  switch (phase) {
    case PortPhase::Absent:
      return "absent";
    case PortPhase::Waiting:
      return "waiting";
    case PortPhase::Programming:
      return "programming";
    case PortPhase::Passed:
      return "passed";
    case PortPhase::Failed:
      return "failed";
  }
  return "absent";
}

std::string PortStageText(const StationPort& port, bool armed) {
  switch (port.phase) {
    case PortPhase::Absent:
      return armed ? "No device" : "Not armed";
    case PortPhase::Waiting:
      return "Waiting for a unit";
    case PortPhase::Programming: {
      std::string stage = port.stage ? StageName(*port.stage) : "Connecting";
      const std::string status = DeviceTextUtf8(port.status);
      // A status that already opens with the stage stands alone: "Connecting" with "Connecting to
      // 1" stays as it is, while "Connecting" with "try 2" becomes "Connecting: try 2".
      if (status.compare(0, stage.size(), stage) == 0) return status;
      return status.empty() ? stage : stage + ": " + status;
    }
    case PortPhase::Passed:
      return "Done: connect the next unit";
    case PortPhase::Failed:
      // As the station's tile says it: a failed unit is never "Done".
      if (port.interrupted) return kTextInterrupted;
      return std::string("Failed: ") + (port.advice.empty() ? kTextProgramAgain : port.advice);
  }
  return "";
}

namespace {

nlohmann::json PortJson(const StationPort& port, bool armed) {
  nlohmann::json json = {
      {"name", DeviceTextUtf8(port.name)},
      {"phase", PortPhaseWord(port.phase)},
      {"stage", PortStageText(port, armed)},
      {"pages_done", port.pagesDone},
      {"pages_total", port.pagesTotal},
      {"identity", DeviceTextUtf8(port.identity)},
      {"versions", DeviceTextUtf8(port.versions)},
      {"failures_in_row", port.failuresInRow},
  };
  if (port.last) {
    const UnitRecord& last = *port.last;
    // A failure's reason names its port first; the tile names it already.
    std::string reason = DeviceTextUtf8(last.reason);
    // Compared with the converted name, because the reason is converted too: on port COM3, "COM3:
    // no answer" is cut to "no answer".
    const std::string own = json["name"].get<std::string>() + ": ";
    if (reason.compare(0, own.size(), own) == 0) reason.erase(0, own.size());
    json["last"] = {{"result", last.passed ? "pass" : "fail"},
                    {"reason", reason},
                    {"time", last.time},
                    {"unit_id", last.unitId},
                    {"serial", DeviceTextUtf8(last.serial.value_or(""))},
                    {"identity", DeviceTextUtf8(last.identity)},
                    {"duration_s", last.durationSeconds}};
  } else {
    json["last"] = nullptr;
  }
  return json;
}

}  // namespace

StationState StationStateOf(const Station& station, const std::string& name,
                            const std::string& host) {
  StationState state;
  state.name = name;
  state.host = host;
  state.version = kProgramVersion;
  if (const auto& job = station.Options().job) {
    state.job = DeviceTextUtf8(job->name.empty() ? job->jobId : job->name);
    state.lot = DeviceTextUtf8(job->lot);
  }
  for (const StationPort* port : station.Ports())
    state.ports.push_back(PortJson(*port, station.Armed()));
  const StationCounters counters = station.Counters();
  state.counters = {{"passed", counters.passed},
                    {"failed", counters.failed},
                    {"in_progress", station.UnitsInProgress()},
                    {"armed", station.Armed()}};
  const auto rate = counters.UnitsPerHour();
  // Null, not 0, when there is no rate, so a reader can tell "not known" from "none made".
  state.counters["units_per_hour"] = rate ? nlohmann::json(*rate) : nlohmann::json(nullptr);
  return state;
}

namespace {
constexpr unsigned kPublishTimer = 1;
}  // namespace

StationFeed::StationFeed(const Station& station, OutboxSender& sender, std::string name,
                         LineLoop& loop)
    : m_station(station),
      m_sender(sender),
      m_name(std::move(name)),
      m_host(HostName()),
      m_timers(loop.NewTimers([this](unsigned) {
        m_timers->KillTimer(kPublishTimer);
        Publish();
      })) {}

void StationFeed::Soon() {
  // A timer already running is left alone, not restarted, so a steady stream of page changes
  // cannot keep pushing the publish back.
  if (m_pending) return;
  m_pending = true;
  m_timers->SetTimer(kPublishTimer, static_cast<unsigned>(kStateChangeSpacing.count()));
}

void StationFeed::Publish() {
  // A direct call also stands in for a publish still waiting: the flag and the timer are cleared
  // first, and the next change arms a new one.
  m_pending = false;
  m_timers->KillTimer(kPublishTimer);
  m_sender.PublishState(StationStateOf(m_station, m_name, m_host));
}
