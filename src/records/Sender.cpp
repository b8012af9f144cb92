/*
 * Moves record lines from the local file into the database. PushOutbox is one pass: under the
 * state file's lock it reads batches, sends them, moves the saved place past settled lines and
 * counts what still waits. OutboxSender repeats that pass on its own thread and sleeps in Pause,
 * where the station's state row is written too. m_mutex guards the flags and status shared with
 * callers and is let go during database and file work; the loop's connection and running count
 * belong to its thread alone.
 */
#include "records/Sender.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "records/Database.h"
#include "serial/TerminalText.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBatch = 200;
constexpr auto kFirstPause = std::chrono::milliseconds(500);
// A database that is back is used again within this; a station's own
// appends poke at once.
constexpr auto kLongestPause = std::chrono::seconds(10);
// Between passes with nothing wrong: catches lines from another process
// sharing the file.
constexpr auto kIdleLook = std::chrono::seconds(1);

std::string NoRecordReason(const std::string& recordPath) {
  return RecordIsCsv(recordPath) ? "not a record (not a row of the header's columns)"
                                 : "not a record (not a JSON object)";
}

// Notes a refused line or conflict; the first few keep their start so
// that their line numbers can be found at the end.
void NoteRefused(PushResult& result, std::vector<uint64_t>& starts, uint64_t start, bool conflict,
                 const std::string& reason) {
  (conflict ? result.conflicts : result.refused)++;
  // Past the limit a line is still counted, so RefusalTexts can say how many more there were.
  // named and starts grow together: entry i of one belongs to entry i of the other, which
  // PushOutbox relies on to fill in the numbers.
  if (result.named.size() >= kNamedRefusals) return;
  result.named.push_back({0, conflict, TerminalText(reason)});
  starts.push_back(start);
}

}  // namespace

std::string WaitingText(size_t waiting) {
  return std::to_string(waiting) + " records waiting for the database";
}

std::vector<std::string> RefusalTexts(const std::string& recordPath, const PushResult& result) {
  std::vector<std::string> texts;
  const std::string file = TerminalText(recordPath);
  for (const RefusedLine& line : result.named)
    texts.push_back(file + ": line " + std::to_string(line.number) +
                    (line.conflict ? " conflicts with the database: " : " refused: ") +
                    line.reason);
  const size_t all = result.refused + result.conflicts;
  if (all > result.named.size())
    texts.push_back(file + ": " + std::to_string(all - result.named.size()) +
                    " more lines refused or in conflict");
  if (result.movedAside > 0)
    texts.push_back(file + ": " + std::to_string(result.movedAside) + " lines moved to " +
                    TerminalText(OutboxRefusedPath(recordPath)));
  return texts;
}

PushResult PushOutbox(const std::string& recordPath, Database& database,
                      const PushOptions& options) {
  PushResult result;
  // No record yet: nothing waits, and no state file is made for it.
  if (struct stat st{}; stat(recordPath.c_str(), &st) != 0) {
    if (errno != ENOENT) result.error = TerminalText(recordPath) + ": " + std::strerror(errno);
    return result;
  }
  OutboxCount ownCount(recordPath);
  OutboxCount& count = options.count != nullptr ? *options.count : ownCount;
  OutboxState state(recordPath);
  if (std::string error = state.Lock(); !error.empty()) {
    result.error = error;
    result.waiting =
        options.count != nullptr ? count.Update().count : CountWaiting(recordPath).count;
    return result;
  }
  OutboxPlace place = state.Load();
  const PlaceCheck check = CheckPlace(recordPath, place);
  if (check.error != 0) {
    result.error = TerminalText(check.text);
    return result;
  }
  const auto startAgain = [&](uint64_t inode) {
    if (place.offset > 0) result.notice = PlaceChangedText(recordPath);
    place = {0, inode, 0, ""};
    return state.Save(place);
  };
  if (check.changed) {
    result.error = startAgain(check.inode);
  } else if (place.inode != check.inode) {
    // No kept place is lost here, so there is no notice; without taking the inode, the first read
    // below would look like a replaced file.
    place = {0, check.inode, 0, ""};
  }
  count.Place(place.inode, place.offset);

  std::vector<uint64_t> namedStarts;
  uint64_t readFrom = place.offset;
  bool blocked = false;  // a line the place may not pass was met
  while (result.error.empty()) {
    const OutboxRead read = ReadOutbox(recordPath, readFrom, kBatch);
    if (read.error != 0) {
      result.error = TerminalText(read.text);
      break;
    }
    // Inode 0 means no file is there now, which ends the pass quietly. For a new file the old
    // one's tallies and starts are dropped together, as its offsets mean nothing in the new one; a
    // failed save ends the loop through its condition.
    if (read.inode != place.inode) {  // replaced since the check
      if (read.inode == 0) break;
      result = PushResult{};
      namedStarts.clear();
      result.error = startAgain(read.inode);
      count.Place(place.inode, 0);
      readFrom = 0;
      blocked = false;
      continue;
    }
    if (read.lines.empty()) break;
    if (std::string error = database.Connect(options.stopFd); !error.empty()) {
      result.error = error;
      break;
    }
    std::vector<const nlohmann::ordered_json*> records;
    for (const OutboxLine& line : read.lines)
      if (!line.record.is_null()) records.push_back(&line.record);
    const InsertOutcome outcome = database.InsertRecords(records);
    if (!outcome.error.empty() || outcome.verdicts.size() != records.size()) {
      result.error =
          outcome.error.empty() ? "the database answered for too few records" : outcome.error;
      database.Disconnect();
      break;
    }
    // Each line's fate: settled lines let the place pass, the others hold it.
    std::vector<bool> settled(read.lines.size(), true);
    std::vector<std::string> aside;
    size_t verdict = 0;
    for (size_t i = 0; i < read.lines.size(); ++i) {
      const OutboxLine& line = read.lines[i];
      bool conflict = false;
      std::string reason;
      if (line.record.is_null()) {
        reason = NoRecordReason(recordPath);
      } else {
        const InsertVerdict& v = outcome.verdicts[verdict++];
        if (v.kind == InsertVerdict::Kind::Stored) ++result.sent;
        if (v.kind == InsertVerdict::Kind::AlreadyThere) ++result.alreadyThere;
        // AlreadyThere settles a line as Stored does, so lines sent again, such as those after a
        // refused one, still let the place pass.
        if (v.kind == InsertVerdict::Kind::Stored || v.kind == InsertVerdict::Kind::AlreadyThere)
          continue;
        conflict = v.kind == InsertVerdict::Kind::Conflict;
        reason = v.reason;
      }
      NoteRefused(result, namedStarts, line.start, conflict, reason);
      if (options.skipRefused)
        aside.push_back(line.text);
      else
        settled[i] = false;
    }
    // Lines moved aside are written out before the place passes them: a kill in between can put
    // them in the refused file twice, but does not skip them.
    if (std::string error = AppendRefused(recordPath, aside); !error.empty()) {
      result.error = error;
      break;
    }
    result.movedAside += aside.size();
    const uint64_t before = place.offset;
    for (size_t i = 0; i < read.lines.size(); ++i) {
      const OutboxLine& line = read.lines[i];
      if (!settled[i])
        blocked = true;
      else if (!blocked)
        place = {line.end, read.inode, line.start, line.hash};
      else
        ++result.takenPastPlace;
    }
    if (place.offset != before) {
      if (std::string error = state.Save(place); !error.empty()) {
        result.error = error;
        break;
      }
      count.Place(place.inode, place.offset);
    }
    // Reading goes on past a refused line though the place is held there, so one bad line does not
    // keep later ones from the database.
    readFrom = read.lines.back().end;
  }
  // Released before the reading below, so another sender need not wait for it. The starts were
  // noted in file order, the ascending order LineNumbers needs.
  state.Unlock();
  const std::vector<uint64_t> numbers = LineNumbers(recordPath, namedStarts);
  for (size_t i = 0; i < result.named.size() && i < numbers.size(); ++i)
    result.named[i].number = numbers[i];
  const OutboxWaiting waiting = count.Update();
  // The count runs from the place, so lines settled beyond it come off: 3 past the place less 2
  // taken leaves 1. The min keeps the unsigned difference from wrapping below zero.
  result.waiting = waiting.count - std::min(waiting.count, result.takenPastPlace);
  if (result.error.empty() && waiting.error != 0) result.error = waiting.text;
  return result;
}

std::string WriteStationState(Database& database, const StationState& state, size_t waiting) {
  // One row per station name, overwritten by the next write. An empty job or lot becomes NULL; the
  // JSON and the count travel as text for the casts to convert.
  static const std::string upsert = R"sql(
INSERT INTO stations (name, host, version, job, lot, ports, counters, waiting, updated_at)
VALUES ($1, $2, $3, NULLIF($4, ''), NULLIF($5, ''), $6::jsonb, $7::jsonb, $8::bigint, now())
ON CONFLICT (name) DO UPDATE
    SET host = EXCLUDED.host, version = EXCLUDED.version, job = EXCLUDED.job,
        lot = EXCLUDED.lot, ports = EXCLUDED.ports, counters = EXCLUDED.counters,
        waiting = EXCLUDED.waiting, updated_at = now())sql";
  // Text from devices may hold invalid UTF-8: replaced, never refused.
  const auto text = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string ignored;
  return database.QueryText(upsert,
                            {state.name, state.host, state.version, state.job, state.lot,
                             text(state.ports), text(state.counters), std::to_string(waiting)},
                            ignored);
}

OutboxSender::OutboxSender(std::string recordPath, std::string conninfo)
    : m_recordPath(std::move(recordPath)),
      m_conninfo(std::move(conninfo)),
      m_firstPause(kFirstPause),
      m_longestPause(kLongestPause) {}

// Loop reads these without the mutex, so they must be set before Start.
void OutboxSender::SetPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
  m_firstPause = first;
  m_longestPause = longest;
}

OutboxSender::~OutboxSender() { Stop(); }

void OutboxSender::Start() {
  if (m_thread.joinable()) return;
  m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = false;
  }
  m_thread = std::thread([this] { Loop(); });
}

// Two wake-ups are needed: the condition variable ends a Pause, the eventfd a wait for the server.
// The descriptor is closed after the join, as the thread may use it until then.
void OutboxSender::Stop() {
  if (!m_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_cv.notify_all();
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(m_stopFd, &one, sizeof one);
  m_thread.join();
  close(m_stopFd);
  m_stopFd = -1;
}

// With the thread gone, the last pass does not compete with it for the state file's lock. The null
// count makes the pass count for itself, as the loop's own count ended with its thread.
PushResult OutboxSender::Finish(int stopFd) {
  Stop();
  Database database(m_conninfo);
  database.SetStopFd(stopFd);
  // The whole last pass within one limit: a database that hangs cannot hold the end.
  database.SetDeadline(std::chrono::steady_clock::now() + DatabaseTimeLimit());
  const PushResult result = PushOutbox(m_recordPath, database, {stopFd, false, nullptr});
  Publish(result);
  return result;
}

void OutboxSender::Poke() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_poked = true;
  }
  m_cv.notify_all();
}

void OutboxSender::SendNow() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sendNow = true;
  }
  m_cv.notify_all();
}

SenderStatus OutboxSender::Status() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_status;
}

// sent and passes add up, while waiting, the error and the refusals show the latest pass. A notice
// stays until another replaces it.
void OutboxSender::Publish(const PushResult& result) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status.counted = true;
  m_status.waiting = result.waiting;
  m_takenPastPlace = result.takenPastPlace;
  m_status.sent += result.sent;
  ++m_status.passes;
  m_status.lastError = result.error;
  m_status.refusals = RefusalTexts(m_recordPath, result);
  if (!result.notice.empty()) m_status.notice = result.notice;
}

void OutboxSender::PublishState(StationState state) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_state && *m_state == state) return;
    m_state = std::move(state);
    m_stateChanged = true;
  }
  m_cv.notify_all();
}

std::optional<Clock::time_point> OutboxSender::StateDue() const {
  if (!m_state) return std::nullopt;
  return m_stateWritten + (m_stateChanged ? kStateChangeSpacing : kStateHeartbeat);
}

// The lock is held on entry and again on return, but the flags may have changed meanwhile, so
// Pause checks them again. m_stateChanged is cleared before unlocking: a change published during
// the write sets it anew and is not lost.
void OutboxSender::WriteStateIfDue(std::unique_lock<std::mutex>& lock, Database& database) {
  const auto due = StateDue();
  if (!due || Clock::now() < *due) return;
  const StationState state = *m_state;
  const size_t waiting = m_status.waiting;
  m_stateChanged = false;
  m_stateWritten = Clock::now();
  lock.unlock();
  // A failure waits for the next heartbeat; the records' pass says why.
  if (database.Connect(m_stopFd).empty()) WriteStationState(database, state, waiting);
  lock.lock();
}

void OutboxSender::Pause(Clock::time_point until, bool pokeEnds, OutboxCount& count,
                         Database& database) {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop && !m_sendNow && Clock::now() < until) {
    WriteStateIfDue(lock, database);
    if (m_stop || m_sendNow) break;
    const auto due = StateDue();
    const Clock::time_point wake = due && *due < until ? *due : until;
    // A change already known but not yet due must not satisfy the wait, or the loop would spin
    // until its time comes; wake covers that case.
    const bool changedBefore = m_stateChanged;
    m_cv.wait_until(lock, wake, [&] {
      return m_stop || m_sendNow || m_poked || (m_stateChanged && !changedBefore);
    });
    if (!m_poked) continue;
    if (pokeEnds) return;
    // A database that is away is not asked again with every unit, but the
    // count follows the file.
    m_poked = false;
    lock.unlock();
    const OutboxWaiting waiting = count.Update();
    lock.lock();
    m_status.waiting = waiting.count - std::min(waiting.count, m_takenPastPlace);
  }
}

void OutboxSender::Loop() {
  Database database(m_conninfo);
  database.SetStopFd(m_stopFd);  // Stop wakes every wait for the server
  // The first count, here rather than on the caller's (UI) thread.
  OutboxCount count(m_recordPath);
  const PlaceCheck check = CheckPlace(m_recordPath, PeekPlace(m_recordPath));
  count.Place(check.inode, check.offset);
  {
    const OutboxWaiting waiting = count.Update();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_status.counted = true;
    m_status.waiting = waiting.count;
  }
  auto pause = m_firstPause;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stop) return;
      // Cleared before the pass, not after: a line announced while it runs sets m_poked again, and
      // the Pause after a pass without error then ends at once.
      m_poked = false;
      m_sendNow = false;
    }
    const PushResult result = PushOutbox(m_recordPath, database, {m_stopFd, false, &count});
    Publish(result);
    if (!result.error.empty()) {
      Pause(Clock::now() + pause, false, count, database);
      // With the default pauses this gives 0.5, 1, 2, 4, 8 and then 10 seconds, until a pass
      // without error resets it.
      pause = std::min(pause * 2, m_longestPause);
    } else {
      pause = m_firstPause;
      // Refused lines are tried again when something new comes, or now and then.
      const bool refusals = result.refused + result.conflicts > 0;
      Pause(Clock::now() + (refusals ? m_longestPause : kIdleLook), true, count, database);
    }
  }
}
