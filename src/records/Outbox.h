// The local record file as the outbox of the central database: whole lines
// read from where the sender stands, and the sender's place in a small state
// file beside the record, so that a restart goes on where it stopped.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "records/UnitRecord.h"

// The sender's place: the byte offset of the first line not yet settled
// with the database, in the file with this inode (a new file starts again at
// 0), and the fingerprint of what was sent: the last line before the place,
// its start and the SHA-256 of its bytes (line end included). Checking it
// reads one line, however long the file; a file replaced in place, cut short
// or a place inside a line no longer matches.
struct OutboxPlace {
  uint64_t offset = 0;
  uint64_t inode = 0;
  uint64_t lineStart = 0;
  std::string lineHash;  // hex; "" when none is kept (at the start, or an old state file)
};

// "<record>.sent"
std::string OutboxStatePath(const std::string& recordPath);
// "<record>.refused": the lines moved aside by records push --skip-refused.
std::string OutboxRefusedPath(const std::string& recordPath);

// One record line of the outbox, where it lies, and its fingerprint.
struct OutboxLine {
  nlohmann::ordered_json record;  // null for a line that is no record
  std::string text;               // the line as written, without its end
  uint64_t start = 0;
  uint64_t end = 0;  // just after its line end
  std::string hash;  // SHA-256 of the bytes from start to end, hex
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

// Where sending goes on: the place while the file still holds what was sent
// before it; else 0, with `changed` set when a place was kept.
struct PlaceCheck {
  uint64_t offset = 0;
  uint64_t inode = 0;
  bool changed = false;
  int error = 0;  // errno; the file cannot be read (0 also for no file)
  std::string text;
};
PlaceCheck CheckPlace(const std::string& recordPath, const OutboxPlace& place);

// "<record>: the record file changed under the sender's place; sending it again from the start"
std::string PlaceChangedText(const std::string& recordPath);

// The state file's text, both the current form and the older "offset inode".
std::optional<OutboxPlace> ParsePlace(const std::string& text);
std::string PlaceText(const OutboxPlace& place);

// The state file, held open and locked while a sender works, so that two
// senders on one outbox (a station and a push) take turns.
class OutboxState {
 public:
  explicit OutboxState(std::string recordPath);
  ~OutboxState();
  OutboxState(const OutboxState&) = delete;
  OutboxState& operator=(const OutboxState&) = delete;

  // Opens (creating it, never through a link) and locks the state file,
  // waiting at most `lockMs` for another sender; "" or the error's text.
  std::string Lock(int lockMs = kRecordLockMs);
  void Unlock();
  OutboxPlace Load() const;
  // Rewritten in place with one fixed-width write: a kill at any moment
  // leaves the old place or the new one, never a mix.
  std::string Save(const OutboxPlace& place);

 private:
  std::string m_path;
  int m_fd = -1;
};

// The place as kept, read without the lock (a reading a moment old).
OutboxPlace PeekPlace(const std::string& recordPath);

// Appends lines to "<record>.refused" (never through a link); "" or the error.
std::string AppendRefused(const std::string& recordPath, const std::vector<std::string>& lines);

// 1-based line numbers of the lines starting at these offsets (ascending),
// in one pass over the file up to the last of them.
std::vector<uint64_t> LineNumbers(const std::string& recordPath,
                                  const std::vector<uint64_t>& starts);

// The record of one CSV row, by the header's names: text fields stay text,
// the others are read as JSON (numbers, nested values), an empty cell is null.
nlohmann::ordered_json RecordFromCsv(const std::vector<std::string>& names,
                                     const std::vector<std::string>& cells);
// The record of one line (without its end): a JSON object, or with the CSV
// header's names a row of as many cells; null for anything else.
nlohmann::ordered_json RecordFromLine(const std::string& text,
                                      const std::vector<std::string>* csvNames);
// One CSV row split into its cells; none for a malformed row.
std::optional<std::vector<std::string>> SplitCsvRow(const std::string& row);

// Records waiting: the whole lines past the sender's place that are not
// blank (a line that is no record waits too: it is refused until fixed or
// moved aside), a CSV header never among them.
struct OutboxWaiting {
  int error = 0;
  std::string text;
  size_t count = 0;
};

// The count kept as the file grows: each look reads only what was added
// since the last one (and the part the place moved over), never the whole
// backlog again.
class OutboxCount {
 public:
  explicit OutboxCount(std::string recordPath);
  // The sender's place is now `offset` in the file with `inode`.
  void Place(uint64_t inode, uint64_t offset);
  OutboxWaiting Update();

 private:
  bool Valid() const { return m_counted >= m_place && m_inode != 0; }
  std::string m_path;
  uint64_t m_inode = 0;
  uint64_t m_place = 0;
  uint64_t m_counted = 0;  // a line end: the lines before it are in m_count
  size_t m_count = 0;
};

// A count from scratch, for one look (reads the file once, keeps no line).
OutboxWaiting CountWaiting(const std::string& recordPath);
