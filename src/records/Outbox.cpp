/*
 * Turns the unsent tail of a record file, CSV or one JSON object a line, into parsed lines with
 * byte offsets, and keeps the offset reached in a locked state file. A sender calls Lock, then
 * Load, passes the place through StartOffset to ReadOutbox, and hands Save the `end` of the last
 * line it is done with before Unlock. For CSV, each row goes through SplitCsvRow and
 * RecordFromCsv. CountWaiting takes the same path without the lock and saves nothing.
 */
#include "records/Outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "records/UnitRecord.h"

namespace {

using nlohmann::ordered_json;

// Fields a CSV cell holds as plain text; the rest hold JSON.
bool TextField(const std::string& name) {
  // A text field missing from this list would change type on the way: a unit_id of 12345 would be
  // parsed as JSON and become a number.
  static const char* const kText[] = {
      "unit_id", "time",   "port",   "device",   "by_path", "usb_serial", "identity",
      "target",  "result", "reason", "operator", "station", "loader",     "firmware",
  };
  return std::any_of(std::begin(kText), std::end(kText),
                     [&](const char* text) { return name == text; });
}

// Undoes the apostrophe that kept a spreadsheet from running a cell.
std::string CellText(const std::string& cell) {
  // The apostrophe goes only when one of these four signs follows, so '-5 becomes -5 while 'abc
  // keeps its apostrophe.
  if (cell.size() >= 2 && cell[0] == '\'' && std::strchr("=+-@", cell[1]) != nullptr)
    return cell.substr(1);
  return cell;
}

std::string ErrorText(const std::string& path, const char* what, int error) {
  return path + ": " + what + std::strerror(error);
}

}  // namespace

std::string OutboxStatePath(const std::string& recordPath) { return recordPath + ".sent"; }

// Takes one cell per turn. With a,"b ""c""", the cells are a, then b "c", then an empty one: the
// last comma moves `i` to the end and the loop still runs once more. An empty row therefore gives
// one empty cell, never none.
std::optional<std::vector<std::string>> SplitCsvRow(const std::string& row) {
  std::vector<std::string> cells;
  size_t i = 0;
  for (;;) {
    std::string cell;
    if (i < row.size() && row[i] == '"') {
      bool closed = false;
      for (++i; i < row.size(); ++i) {
        if (row[i] != '"') {
          cell += row[i];
        } else if (i + 1 < row.size() && row[i + 1] == '"') {
          cell += '"';
          ++i;
        } else {
          ++i;
          closed = true;
          break;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < row.size() && row[i] != ',') cell += row[i++];
    }
    cells.push_back(std::move(cell));
    if (i >= row.size()) break;
    // An unquoted cell stops only at a comma or the end, so this rejects text after a closing
    // quote, as in "a"b.
    if (row[i] != ',') return std::nullopt;
    ++i;
  }
  return cells;
}

ordered_json RecordFromCsv(const std::vector<std::string>& names,
                           const std::vector<std::string>& cells) {
  // Cells are matched to names by position alone, so a row of another width gives null instead of
  // values under the wrong names.
  if (names.size() != cells.size()) return nullptr;
  ordered_json record = ordered_json::object();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string text = CellText(cells[i]);
    if (TextField(names[i])) {
      record[names[i]] = text;
    } else if (text.empty()) {
      record[names[i]] = nullptr;
    } else {
      // Parsing runs with exceptions off, and what is not JSON is kept as a string: 5.1 becomes a
      // number, 1.2.3 stays text.
      ordered_json value = ordered_json::parse(text, nullptr, false);
      record[names[i]] = value.is_discarded() ? ordered_json(text) : value;
    }
  }
  return record;
}

OutboxRead ReadOutbox(const std::string& recordPath, uint64_t offset, size_t limit) {
  OutboxRead result;
  const int fd = open(recordPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno != ENOENT) {
      result.error = errno;
      result.text = ErrorText(recordPath, "", errno);
    }
    return result;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    result.error = errno;
    result.text = ErrorText(recordPath, "", errno);
    close(fd);
    return result;
  }
  // Taken from the open descriptor, so inode and size describe the file being read even if the
  // path is replaced meanwhile; PushOutbox compares this inode with its own stat.
  result.inode = st.st_ino;
  result.size = static_cast<uint64_t>(st.st_size);
  const bool csv = RecordIsCsv(recordPath);
  std::vector<std::string> names;

  // Reads forward from `at`, handing each whole line to `take` until it says stop.
  std::string pending;
  uint64_t pendingStart = 0;
  // Uses pread with its own offset, so the header scan and the scan of the lines do not disturb
  // each other. The offsets handed to `take` are positions in the file, not in the buffer.
  const auto scan = [&](uint64_t at, const auto& take) {
    char buffer[65536];
    pending.clear();
    pendingStart = at;
    for (;;) {
      const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result.error = errno;
        result.text = ErrorText(recordPath, "cannot read: ", errno);
        return;
      }
      if (n == 0) return;  // a line without its end is not taken
      size_t from = 0;
      for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
        if (buffer[i] != '\n') continue;
        pending.append(buffer + from, i - from);
        // With a buffer read at 1000 and the line feed at index 41, `end` is 1042, the first byte
        // of the next line.
        const uint64_t end = at + i + 1;
        if (!take(pending, pendingStart, end)) return;
        pending.clear();
        pendingStart = end;
        from = i + 1;
      }
      // The unfinished tail is carried into the next read, so a line may be longer than the
      // buffer.
      pending.append(buffer + from, static_cast<size_t>(n) - from);
      at += static_cast<uint64_t>(n);
    }
  };
  if (csv) {
    scan(0, [&](const std::string& line, uint64_t, uint64_t end) {
      if (auto cells = SplitCsvRow(line)) names = *cells;
      // A place of 0 is moved past the header; a place further on stays as it is.
      if (offset < end) offset = end;
      return false;
    });
  }
  // A CSV file whose header is incomplete or malformed gives no lines and no error, as its cells
  // could not be named.
  if (result.error != 0 || (csv && names.empty())) {
    close(fd);
    return result;
  }
  scan(offset, [&](const std::string& text, uint64_t, uint64_t end) {
    OutboxLine line;
    line.text = text;
    line.end = end;
    // Only the text loses the carriage return; `end` still counts it.
    if (!text.empty() && text.back() == '\r') line.text.pop_back();
    if (line.text.empty()) return true;  // a blank line is nothing to send
    if (csv) {
      if (auto cells = SplitCsvRow(line.text)) line.record = RecordFromCsv(names, *cells);
    } else {
      // A line that is no JSON object is still returned, with a null record, so that the sender
      // can move its place past it.
      line.record = ordered_json::parse(line.text, nullptr, false);
      if (line.record.is_discarded() || !line.record.is_object()) line.record = nullptr;
    }
    result.lines.push_back(std::move(line));
    return limit == 0 || result.lines.size() < limit;
  });
  close(fd);
  return result;
}

// A kept offset of 900 in a file of 300 bytes gives 0; an offset of 300 gives 300, with nothing
// left to read.
uint64_t StartOffset(const OutboxPlace& place, uint64_t inode, uint64_t size) {
  if (place.inode != inode || place.offset > size) return 0;
  return place.offset;
}

OutboxState::OutboxState(std::string recordPath) : m_path(OutboxStatePath(recordPath)) {}

OutboxState::~OutboxState() { Unlock(); }

std::string OutboxState::Lock() {
  if (m_fd >= 0) return "";
  m_fd = open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
  if (m_fd < 0) return ErrorText(m_path, "", errno);
  int rc;
  do rc = flock(m_fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // The text is built before Unlock, because close may change errno.
    const std::string text = ErrorText(m_path, "cannot lock: ", errno);
    Unlock();
    return text;
  }
  return "";
}

void OutboxState::Unlock() {
  if (m_fd >= 0) close(m_fd);  // also releases the lock
  m_fd = -1;
}

OutboxPlace OutboxState::Load() const {
  OutboxPlace place;
  char text[64] = {};
  // One byte is left unread so that the text ends in a zero. An empty or unreadable state file
  // gives offset 0, the start of the record.
  if (m_fd < 0 || pread(m_fd, text, sizeof text - 1, 0) <= 0) return place;
  unsigned long long offset = 0, inode = 0;
  if (std::sscanf(text, "%llu %llu", &offset, &inode) == 2) place = {offset, inode};
  return place;
}

std::string OutboxState::Save(const OutboxPlace& place) {
  if (m_fd < 0) return m_path + ": not locked";
  char text[64];
  // Twenty digits hold the largest 64-bit value, so each save writes the same 42 bytes and leaves
  // nothing of a longer old text behind.
  const int length = std::snprintf(text, sizeof text, "%020llu %020llu\n",
                                   static_cast<unsigned long long>(place.offset),
                                   static_cast<unsigned long long>(place.inode));
  if (pwrite(m_fd, text, static_cast<size_t>(length), 0) != length)
    return ErrorText(m_path, "cannot write: ", errno != 0 ? errno : EIO);
  return "";
}

OutboxWaiting CountWaiting(const std::string& recordPath) {
  OutboxPlace place;
  // Without the lock: a reading a moment old is good enough for a count.
  {
    const int fd = open(OutboxStatePath(recordPath).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char text[64] = {};
      if (pread(fd, text, sizeof text - 1, 0) > 0) {
        unsigned long long offset = 0, inode = 0;
        if (std::sscanf(text, "%llu %llu", &offset, &inode) == 2) place = {offset, inode};
      }
      close(fd);
    }
  }
  struct stat st {};
  const bool there = stat(recordPath.c_str(), &st) == 0;
  const uint64_t start =
      there ? StartOffset(place, st.st_ino, static_cast<uint64_t>(st.st_size)) : 0;
  // Without a limit, this reads and parses the whole backlog, so its cost grows with the number of
  // waiting lines.
  const OutboxRead read = ReadOutbox(recordPath, start);
  return {read.error, read.text, read.lines.size()};
}
