// The outbox's sender: everything the record file holds past the sender's
// place goes to the database, in order and once, on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <optional>

#include "records/Outbox.h"

class Database;

// A line the database did not take (or that is no record), by its number.
struct RefusedLine {
  uint64_t number = 0;  // 1-based, in the record file
  bool conflict = false;
  std::string reason;  // one line, fit to show
};

struct PushResult {
  std::string error;   // the database cannot take records now: they wait
  std::string notice;  // the file changed under the place: sent again from the start
  size_t sent = 0;     // rows the database stored in this pass
  size_t alreadyThere = 0;
  size_t refused = 0;              // lines refused: no record, or refused by the database
  size_t conflicts = 0;            // units already stored with other content
  std::vector<RefusedLine> named;  // the first kNamedRefusals of both, in file order
  size_t movedAside = 0;           // of those, lines moved to the .refused file
  // Lines the database took behind a refused one: past the place, but not waiting.
  size_t takenPastPlace = 0;
  size_t waiting = 0;  // lines still waiting: past the place, less those taken
};

inline constexpr size_t kNamedRefusals = 10;

struct PushOptions {
  int stopFd = -1;
  // Refused lines and conflicts go to "<record>.refused" and the place moves on.
  bool skipRefused = false;
  OutboxCount* count = nullptr;  // a sender's count kept from pass to pass; none: one of its own
};

// One pass: connects if need be and sends what waits now, a batch at a
// time, moving the place after each batch is committed, never past a line
// that was refused or conflicts (it is tried again on the next pass). A kill
// at any moment sends a batch again at worst, which the database ignores.
PushResult PushOutbox(const std::string& recordPath, Database& database,
                      const PushOptions& options = {});

// "N records waiting for the database"
std::string WaitingText(size_t waiting);
// The refused lines and conflicts named, one text each, then how many more.
std::vector<std::string> RefusalTexts(const std::string& recordPath, const PushResult& result);

struct SenderStatus {
  bool counted = false;  // the first count is in
  size_t waiting = 0;
  std::string lastError;              // the last attempt's: "" once it went through
  size_t sent = 0;                    // since the start
  size_t passes = 0;                  // attempts since the start
  std::vector<std::string> refusals;  // of the last pass
  std::string notice;                 // the last time the file changed under the place
};

// A station's live state as the dashboards read it: its row of `stations`.
struct StationState {
  std::string name;
  std::string host;
  std::string version;
  std::string job;  // "" for none
  std::string lot;
  nlohmann::json ports = nlohmann::json::array();
  nlohmann::json counters = nlohmann::json::object();
  bool operator==(const StationState&) const = default;
};

// Writes the row (the sender's waiting count with it); "" or the error.
std::string WriteStationState(Database& database, const StationState& state, size_t waiting);

// A changed state goes out at most this often, an unchanged one this often.
inline constexpr std::chrono::milliseconds kStateChangeSpacing{250};
inline constexpr std::chrono::milliseconds kStateHeartbeat{2000};

class OutboxSender {
 public:
  OutboxSender(std::string recordPath, std::string conninfo);
  ~OutboxSender();
  OutboxSender(const OutboxSender&) = delete;
  OutboxSender& operator=(const OutboxSender&) = delete;

  // The pause after a failure starts at `first` and doubles up to `longest`
  // (0.5 s and 10 s unless set); set before Start.
  void SetPauses(std::chrono::milliseconds first, std::chrono::milliseconds longest);
  void Start();
  // Ends the thread; a call to the database under way is given up at once.
  void Stop();
  // A record was appended: count it and send it soon (a pause after a
  // failure still runs out).
  void Poke();
  // Try again now, even within the pause after a failure.
  void SendNow();
  SenderStatus Status() const;
  // The station's state, from any thread: written by the sender's thread
  // (kStateChangeSpacing after a change at the soonest, and every
  // kStateHeartbeat), never by the caller.
  void PublishState(StationState state);
  // Stops the thread, then sends what waits in one last pass, bounded by the
  // database's time limit and given up when `stopFd` becomes readable.
  PushResult Finish(int stopFd = -1);

 private:
  void Loop();
  void Publish(const PushResult& result);
  // Waits until `until`, stopped or asked to send now; a poke meanwhile
  // only brings the count up to date.
  void Pause(std::chrono::steady_clock::time_point until, bool pokeEnds, OutboxCount& count,
             Database& database);
  // When the state is due next; none before the first state.
  std::optional<std::chrono::steady_clock::time_point> StateDue() const;
  // Writes the state if it is due (called with m_mutex held; unlocks it meanwhile).
  void WriteStateIfDue(std::unique_lock<std::mutex>& lock, Database& database);

  std::string m_recordPath;
  std::string m_conninfo;
  std::thread m_thread;
  int m_stopFd = -1;  // eventfd: wakes a database call
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stop = false;
  bool m_poked = false;
  bool m_sendNow = false;
  size_t m_takenPastPlace = 0;  // of the last pass
  std::chrono::milliseconds m_firstPause;
  std::chrono::milliseconds m_longestPause;
  SenderStatus m_status;
  std::optional<StationState> m_state;
  bool m_stateChanged = false;
  std::chrono::steady_clock::time_point m_stateWritten;  // or tried
};
