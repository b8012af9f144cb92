// The local record file as the outbox of the central database: whole lines
// read from where the sender stands, and the sender's place in a small state
// file beside the record, so that a restart goes on where it stopped.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// The sender's place: the byte offset of the first line not yet in the
// database, in the file with this inode (a new file starts again at 0).
struct OutboxPlace {
  uint64_t offset = 0;
  uint64_t inode = 0;
};

// "<record>.sent"
std::string OutboxStatePath(const std::string& recordPath);

// One record line of the outbox, and the offset just after its line end.
struct OutboxLine {
  nlohmann::ordered_json record;  // null for a line that is no record
  std::string text;               // the line as written, without its end
  uint64_t end = 0;
};

struct OutboxRead {
  int error = 0;  // errno; 0 also for a file that is not there yet
  std::string text;
  std::vector<OutboxLine> lines;
  uint64_t inode = 0;
  uint64_t size = 0;
};

// Reads up to `limit` whole lines from `offset` on (0: all); a last line
// without its line end is still being written and is left for later. A CSV
// file's header row is read for the names and never returned.
OutboxRead ReadOutbox(const std::string& recordPath, uint64_t offset, size_t limit = 0);

// Where reading starts for a file with this inode and size: the place kept,
// or 0 when the file is a new one or shorter than the place.
uint64_t StartOffset(const OutboxPlace& place, uint64_t inode, uint64_t size);

// The state file, held open and locked while a sender works, so that two
// senders on one outbox (a station and a push) take turns.
class OutboxState {
 public:
  explicit OutboxState(std::string recordPath);
  ~OutboxState();
  OutboxState(const OutboxState&) = delete;
  OutboxState& operator=(const OutboxState&) = delete;

  // Opens (creating it) and locks the state file; "" or the error's text.
  std::string Lock();
  void Unlock();
  OutboxPlace Load() const;
  // Rewritten in place with one fixed-width write: a kill at any moment
  // leaves the old place or the new one, never a mix.
  std::string Save(const OutboxPlace& place);

 private:
  std::string m_path;
  int m_fd = -1;
};

// The record of one CSV row, by the header's names: text fields stay text,
// the others are read as JSON (numbers, nested values), an empty cell is null.
nlohmann::ordered_json RecordFromCsv(const std::vector<std::string>& names,
                                     const std::vector<std::string>& cells);
// One CSV row split into its cells; none for a malformed row.
std::optional<std::vector<std::string>> SplitCsvRow(const std::string& row);

// Records waiting: whole record lines after the place kept.
struct OutboxWaiting {
  int error = 0;
  std::string text;
  size_t count = 0;
};
OutboxWaiting CountWaiting(const std::string& recordPath);
