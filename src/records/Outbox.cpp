/*
 * Follows how far a file of JSON or CSV records has been sent, and reads on from there. A place is
 * a byte offset just past a line end, with the file's inode and the start and SHA-256 of the line
 * before it. OutboxState keeps the place in a locked side file, so Lock comes before Load and
 * Save. CheckPlace tests a place against the file as it is now, ReadOutbox takes whole lines from
 * an offset, and AppendRefused adds lines to a second side file. OutboxCount and CountWaiting
 * count the waiting lines without taking that lock.
 */
#include "records/Outbox.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "records/UnitRecord.h"
#include "serial/TerminalText.h"

namespace {

using nlohmann::ordered_json;

// Fields a CSV cell holds as plain text; the rest hold JSON.
bool TextField(const std::string& name) {
  // A name missing here has its cell parsed as JSON by RecordFromCsv: "42" under "operator" stays
  // the text "42", under an unlisted name it becomes the number 42.
  static const char* const kText[] = {
      "unit_id", "time",   "port",   "device",   "by_path", "usb_serial", "identity",
      "target",  "result", "reason", "operator", "station", "loader",     "firmware",
  };
  return std::any_of(std::begin(kText), std::end(kText),
                     [&](const char* text) { return name == text; });
}

// Undoes the apostrophe that kept a spreadsheet from running a cell.
std::string CellText(const std::string& cell) {
  // Only an apostrophe before one of these four signs goes: '-5 becomes -5, which can then parse
  // as a number, while 'abc keeps its apostrophe.
  if (cell.size() >= 2 && cell[0] == '\'' && std::strchr("=+-@", cell[1]) != nullptr)
    return cell.substr(1);
  return cell;
}

// `what` brings its own separator ("cannot read: ") or is empty.
std::string ErrorText(const std::string& path, const char* what, int error) {
  return path + ": " + what + std::strerror(error);
}

// 32 bytes, so 64 hex digits; the %64s in ParsePlace depends on that.
constexpr size_t kHashBytes = crypto_hash_sha256_BYTES;
constexpr size_t kChunk = 65536;

// sodium_bin2hex also writes a closing NUL, hence the extra byte that pop_back drops again: 32
// bytes need room for 65 characters and give 64.
std::string Hex(const unsigned char* bytes, size_t size) {
  std::string text(2 * size + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, size);
  text.pop_back();
  return text;
}

std::string LineHash(const std::string& bytes) {
  unsigned char hash[kHashBytes];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return Hex(hash, sizeof hash);
}

// The SHA-256 of the file's bytes from `from` to `to`, read a chunk at a
// time; "" when they cannot all be read.
std::string RangeHash(int fd, uint64_t from, uint64_t to) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buffer[kChunk];
  while (from < to) {
    // Never reads past `to`: a range of 70000 bytes is read as 65536 and then at most 4464.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer, to - from));
    const ssize_t n = pread(fd, buffer, want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    // A file that ends before `to` counts as a failure too; the "" then matches no stored
    // fingerprint in CheckPlace.
    if (n <= 0) return "";
    crypto_hash_sha256_update(&state, buffer, static_cast<size_t>(n));
    from += static_cast<uint64_t>(n);
  }
  unsigned char hash[kHashBytes];
  crypto_hash_sha256_final(&state, hash);
  return Hex(hash, sizeof hash);
}

// Calls `take(start, end, blank)` for each whole line from `from` on, without
// keeping any text; returns the offset after the last whole line seen.
// `take` returning false stops there.
template <class Take>
uint64_t EachLine(int fd, uint64_t from, int& error, const Take& take) {
  char buffer[kChunk];
  // `at` is the file offset of buffer[0]; `lineStart` may lie in an earlier chunk, as may the text
  // that `blank` speaks for.
  uint64_t at = from, lineStart = from;
  bool blank = true;  // nothing but a CR so far
  for (;;) {
    const ssize_t n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      // The unfinished line is not counted as seen, so a caller can go on from this offset later.
      return lineStart;
    }
    if (n == 0) return lineStart;
    for (size_t i = 0; i < static_cast<size_t>(n);) {
      const void* found = std::memchr(buffer + i, '\n', static_cast<size_t>(n) - i);
      const size_t stop = found != nullptr
                              ? static_cast<size_t>(static_cast<const char*>(found) - buffer)
                              : static_cast<size_t>(n);
      for (size_t j = i; j < stop && blank; ++j)
        if (buffer[j] != '\r') blank = false;
      // The line runs on into the next chunk; `lineStart` and `blank` are kept for it.
      if (found == nullptr) break;
      // The end is the offset after the newline: with the chunk at 65536 and the newline at index
      // 4, it is 65541, where the next line starts.
      const uint64_t end = at + stop + 1;
      if (!take(lineStart, end, blank)) return end;
      lineStart = end;
      blank = true;
      i = stop + 1;
    }
    at += static_cast<uint64_t>(n);
  }
}

// Closes its descriptor on every way out of a scope. It cannot be copied, since two owners would
// close the same number twice; a negative value is left alone.
struct FileDescriptor {
  explicit FileDescriptor(int value) : fd(value) {}
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int fd;
};

int OpenRecord(const std::string& recordPath) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO; O_NOCTTY keeps a
  // terminal there from becoming the controlling one.
  return open(recordPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
}

constexpr const char kPlaceForm[] = "v2 ";
// Room to spare for PlaceText's line, which with a 64-digit hash is 3 + 3 * 21 + 64 + 1 = 131
// bytes.
constexpr size_t kStateTextMax = 256;

}  // namespace

std::string OutboxStatePath(const std::string& recordPath) { return recordPath + ".sent"; }
std::string OutboxRefusedPath(const std::string& recordPath) { return recordPath + ".refused"; }

std::string PlaceChangedText(const std::string& recordPath) {
  return TerminalText(recordPath) +
         ": the record file changed under the sender's place; sending it again from the start";
}

// Splits one row at its commas; a doubled quote inside a quoted cell stands for one quote. The row
// a,"b ""c""", gives three cells: a, then b "c", then an empty one. An empty row gives one empty
// cell.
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
      // Rows come here one line at a time, so a quoted cell cannot hold a line break.
      if (!closed) return std::nullopt;
    } else {
      while (i < row.size() && row[i] != ',') cell += row[i++];
    }
    cells.push_back(std::move(cell));
    if (i >= row.size()) break;
    // After a closing quote only a comma or the row's end may follow: "a"b is refused.
    if (row[i] != ',') return std::nullopt;
    ++i;
  }
  return cells;
}

ordered_json RecordFromCsv(const std::vector<std::string>& names,
                           const std::vector<std::string>& cells) {
  // A row with too few or too many cells gives JSON null, as cells could otherwise land under the
  // wrong names.
  if (names.size() != cells.size()) return nullptr;
  ordered_json record = ordered_json::object();
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string text = CellText(cells[i]);
    if (TextField(names[i])) {
      record[names[i]] = text;
    } else if (names[i] == "serial") {
      // A label is text even when it looks like a number; no label, null.
      record[names[i]] = text.empty() ? ordered_json() : ordered_json(text);
    } else if (text.empty()) {
      record[names[i]] = nullptr;
    } else {
      // Parsing without exceptions: true and 12.5 become a boolean and a number, while abc is no
      // JSON and is kept as text.
      ordered_json value = ordered_json::parse(text, nullptr, false);
      record[names[i]] = value.is_discarded() ? ordered_json(text) : value;
    }
  }
  return record;
}

// JSON null stands for a line that holds no record: broken JSON, a JSON value that is no object
// such as [1], or a CSV row that does not fit its header.
ordered_json RecordFromLine(const std::string& text, const std::vector<std::string>* csvNames) {
  if (csvNames != nullptr) {
    if (auto cells = SplitCsvRow(text)) return RecordFromCsv(*csvNames, *cells);
    return nullptr;
  }
  ordered_json record = ordered_json::parse(text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return nullptr;
  return record;
}

OutboxRead ReadOutbox(const std::string& recordPath, uint64_t offset, size_t limit) {
  OutboxRead result;
  const int fd = OpenRecord(recordPath);
  if (fd < 0) {
    // A file that does not exist yet is no error; the result just has no lines.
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
  result.inode = st.st_ino;
  // The size at this moment; if the file grows meanwhile, the lines read below may end beyond it.
  result.size = static_cast<uint64_t>(st.st_size);
  const bool csv = RecordIsCsv(recordPath);
  std::vector<std::string> names;

  // Reads forward from `at`, handing each whole line to `take` until it says stop.
  std::string pending;
  uint64_t pendingStart = 0;
  // Like EachLine, but it keeps the text: `pending` gathers a line that is spread over several
  // chunks, and `pendingStart` is its offset in the file.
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
        const uint64_t end = at + i + 1;
        if (!take(pending, pendingStart, end)) return;
        pending.clear();
        pendingStart = end;
        from = i + 1;
      }
      pending.append(buffer + from, static_cast<size_t>(n) - from);
      at += static_cast<uint64_t>(n);
    }
  };
  if (csv) {
    // The header is read on each call, wherever `offset` is, because the rows need its names.
    // Returning false ends the scan after this one line.
    scan(0, [&](const std::string& line, uint64_t, uint64_t end) {
      if (auto cells = SplitCsvRow(line)) names = *cells;
      // Moves a start inside the header to the first row: with a header ending at 50, offset 0
      // becomes 50 and offset 200 stays.
      if (offset < end) offset = end;
      return false;
    });
  }
  // A CSV file whose header line is not yet complete gives no lines and no error.
  if (result.error != 0 || (csv && names.empty())) {
    close(fd);
    return result;
  }
  scan(offset, [&](const std::string& text, uint64_t start, uint64_t end) {
    OutboxLine line;
    line.text = text;
    line.start = start;
    line.end = end;
    if (!text.empty() && text.back() == '\r') line.text.pop_back();
    // Skipped lines do not count towards `limit`.
    if (line.text.empty()) return true;  // a blank line is nothing to send
    // Hashes the bytes as they are in the file, with any CR and the newline, so that RangeHash
    // from `start` to `end` gives the same digest in CheckPlace.
    line.hash = LineHash(text + '\n');
    // A line that is no record is still handed on, with a null record, so the caller has its text
    // and its end.
    line.record = RecordFromLine(line.text, csv ? &names : nullptr);
    result.lines.push_back(std::move(line));
    return limit == 0 || result.lines.size() < limit;
  });
  close(fd);
  return result;
}

// A place holds only for the same inode and a file at least as long: offset 500 in a file of 300
// bytes gives 0. An offset equal to the size is fine and means nothing new.
uint64_t StartOffset(const OutboxPlace& place, uint64_t inode, uint64_t size) {
  if (place.inode != inode || place.offset > size) return 0;
  return place.offset;
}

PlaceCheck CheckPlace(const std::string& recordPath, const OutboxPlace& place) {
  PlaceCheck check;
  const FileDescriptor file(OpenRecord(recordPath));
  if (file.fd < 0) {
    if (errno != ENOENT) {
      check.error = errno;
      check.text = ErrorText(recordPath, "", errno);
    }
    return check;
  }
  struct stat st {};
  if (fstat(file.fd, &st) != 0) {
    check.error = errno;
    check.text = ErrorText(recordPath, "", errno);
    return check;
  }
  check.inode = st.st_ino;
  // Nothing has been sent yet, so there is no line to compare and nothing counts as changed.
  if (place.offset == 0) return check;
  // The place and the start of the line before it each follow a line end
  // (or start the file), and that line is the one sent.
  const auto lineEndBefore = [&](uint64_t at) {
    char before = 0;
    return at == 0 ||
           (pread(file.fd, &before, 1, static_cast<off_t>(at - 1)) == 1 && before == '\n');
  };
  // The offset is not 0 here, so a 0 from StartOffset can only mean another or a shorter file.
  bool matches = StartOffset(place, st.st_ino, static_cast<uint64_t>(st.st_size)) != 0 &&
                 lineEndBefore(place.offset);
  if (matches && !place.lineHash.empty())  // an older state file has no fingerprint
    matches = place.lineStart < place.offset && lineEndBefore(place.lineStart) &&
              RangeHash(file.fd, place.lineStart, place.offset) == place.lineHash;
  if (matches)
    check.offset = place.offset;
  else
    check.changed = true;
  return check;
}

std::optional<OutboxPlace> ParsePlace(const std::string& text) {
  unsigned long long offset = 0, inode = 0, lineStart = 0;
  if (text.rfind(kPlaceForm, 0) == 0) {
    char hash[kHashBytes * 2 + 1] = {};
    int used = 0;
    // The widths keep the hash within its 65 bytes, and %n is not among the four conversions
    // counted.
    if (std::sscanf(text.c_str() + 3, "%20llu %20llu %20llu %64s%n", &offset, &inode, &lineStart,
                    hash, &used) != 4)
      return std::nullopt;
    OutboxPlace place{offset, inode, lineStart, hash};
    // 64 dashes are how PlaceText writes a place without a fingerprint.
    if (place.lineHash == std::string(kHashBytes * 2, '-')) {
      place.lineHash.clear();
    } else if (place.lineHash.size() != kHashBytes * 2 ||
               place.lineHash.find_first_not_of("0123456789abcdef") != std::string::npos ||
               lineStart >= offset) {
      return std::nullopt;
    }
    return place;
  }
  // The older form: "offset inode", each 20 digits.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) ||
      std::sscanf(text.c_str(), "%20llu %20llu", &offset, &inode) != 2)
    return std::nullopt;
  // With no fingerprint, CheckPlace tests only the inode, the size and the line end before the
  // offset.
  return OutboxPlace{offset, inode, offset, ""};
}

std::string PlaceText(const OutboxPlace& place) {
  char text[kStateTextMax];
  // The dashes keep a fourth field in the text; without it, ParsePlace would find three and reject
  // the line.
  const std::string hash =
      place.lineHash.empty() ? std::string(kHashBytes * 2, '-') : place.lineHash;
  // Zero-padded numbers give each place the same length, so Save can write over the last one
  // without leaving old digits behind.
  std::snprintf(text, sizeof text, "%s%020llu %020llu %020llu %s\n", kPlaceForm,
                static_cast<unsigned long long>(place.offset),
                static_cast<unsigned long long>(place.inode),
                static_cast<unsigned long long>(place.lineStart), hash.c_str());
  return text;
}

OutboxState::OutboxState(std::string recordPath) : m_path(OutboxStatePath(recordPath)) {}

OutboxState::~OutboxState() { Unlock(); }

std::string OutboxState::Lock(int lockMs) {
  // Locking again while holding the lock succeeds at once.
  if (m_fd >= 0) return "";
  // The first lock creates an empty state file, which Load reads as a default place.
  const HelperFile file = OpenHelperFile(m_path, O_RDWR | O_CREAT);
  if (file.fd < 0) return TerminalText(file.text);
  m_fd = file.fd;
  if (const int error = LockWithin(m_fd, lockMs); error != 0) {
    Unlock();
    if (error == EWOULDBLOCK)
      return TerminalText(m_path) +
             ": another sender (a records push or a station) has held it for " +
             std::to_string(lockMs / 1000) + " s; try again when it is done";
    return ErrorText(TerminalText(m_path), "cannot lock: ", error);
  }
  return "";
}

void OutboxState::Unlock() {
  if (m_fd >= 0) close(m_fd);  // also releases the lock
  m_fd = -1;
}

namespace {

OutboxPlace ReadPlace(int fd) {
  char text[kStateTextMax] = {};
  // One byte stays unread so that the text ends in a NUL. No descriptor, an empty file, a failed
  // read and text that does not parse all give the default place.
  if (fd < 0 || pread(fd, text, sizeof text - 1, 0) <= 0) return {};
  return ParsePlace(text).value_or(OutboxPlace{});
}

}  // namespace

OutboxPlace OutboxState::Load() const { return ReadPlace(m_fd); }

std::string OutboxState::Save(const OutboxPlace& place) {
  if (m_fd < 0) return m_path + ": not locked";
  const std::string text = PlaceText(place);
  const ssize_t length = static_cast<ssize_t>(text.size());
  // A short write sets no errno; clearing it first lets that case be reported as EIO and not as
  // some earlier error.
  errno = 0;
  if (pwrite(m_fd, text.data(), text.size(), 0) != length)
    return ErrorText(m_path, "cannot write: ", errno != 0 ? errno : EIO);
  return "";
}

OutboxPlace PeekPlace(const std::string& recordPath) {
  // Opened without O_CREAT and never locked: looking at the place neither makes a state file nor
  // waits for a sender.
  const HelperFile file = OpenHelperFile(OutboxStatePath(recordPath), O_RDONLY);
  const OutboxPlace place = ReadPlace(file.fd);
  if (file.fd >= 0) close(file.fd);
  return place;
}

std::string AppendRefused(const std::string& recordPath, const std::vector<std::string>& lines) {
  if (lines.empty()) return "";
  const std::string path = OutboxRefusedPath(recordPath);
  const HelperFile file = OpenHelperFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK);
  if (file.fd < 0) return TerminalText(file.text);
  const FileDescriptor closer(file.fd);
  struct stat st {};
  // Tested on the open descriptor, so the answer is about the very file that is written below.
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
    return TerminalText(path) + ": not a regular file";
  std::string text;
  for (const std::string& line : lines) text += line + '\n';
  // write may take only part of the text, so the rest follows in further calls. After an error,
  // some of the lines may already be in the file.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = write(file.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ErrorText(TerminalText(path), "cannot write: ", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return "";
}

// `starts` must be in ascending order, each the offset of a line's start. With lines ending at 10
// and 25, the starts 0 and 25 give 1 and 3. An offset that no line starts at gets no number, nor
// do those after it, so the result can be shorter than `starts`.
std::vector<uint64_t> LineNumbers(const std::string& recordPath,
                                  const std::vector<uint64_t>& starts) {
  std::vector<uint64_t> numbers;
  const FileDescriptor file(OpenRecord(recordPath));
  if (file.fd < 0 || starts.empty()) return numbers;
  uint64_t line = 1;
  int error = 0;
  size_t next = 0;
  // The first line has no line end before it, so the scan below would not find it.
  while (next < starts.size() && starts[next] == 0) {
    numbers.push_back(1);
    ++next;
  }
  EachLine(file.fd, 0, error, [&](uint64_t, uint64_t end, bool) {
    ++line;
    // A loop, so that an offset given twice gets its number twice.
    while (next < starts.size() && starts[next] == end) {
      numbers.push_back(line);
      ++next;
    }
    return next < starts.size();
  });
  return numbers;
}

OutboxCount::OutboxCount(std::string recordPath) : m_path(std::move(recordPath)) {}

namespace {

// Lines that wait between `from` and the last line end before `to` (or the
// file's end); a CSV file's header is none of them. Returns where it stopped.
uint64_t CountLines(int fd, bool csv, uint64_t from, uint64_t to, int& error, size_t& count) {
  // Only a count from the very start of the file meets the header.
  bool header = from == 0 && csv;
  return EachLine(fd, from, error, [&](uint64_t, uint64_t end, bool blank) {
    if (end > to) return false;
    if (header)
      header = false;
    else if (!blank)
      ++count;
    // Stops on reaching `to`: with lines ending at 10, 20 and 30 and `to` at 20, two lines are
    // counted, or one if the first is a CSV header.
    return end < to;
  });
}

}  // namespace

void OutboxCount::Place(uint64_t inode, uint64_t offset) {
  // m_count stands for the lines between m_place and m_counted, so a step forward within that
  // range only takes lines off: from place 100 with 4 lines counted up to 500, moving to 300 past
  // 2 lines leaves 2.
  if (Valid() && inode == m_inode && offset >= m_place && offset <= m_counted) {
    // Only the part the place moved over is read again.
    const FileDescriptor file(OpenRecord(m_path));
    int error = 0;
    size_t passed = 0;
    if (file.fd >= 0 && offset > m_place)
      CountLines(file.fd, RecordIsCsv(m_path), m_place, offset, error, passed);
    if (file.fd >= 0 && error == 0) {
      // The count is unsigned; the minimum keeps it from wrapping below zero.
      m_count -= std::min(passed, m_count);
      m_place = offset;
      return;
    }
  }
  // For another file, a step back, a jump past the counted part or a failed read, counting begins
  // anew; the next Update reads from `offset` on.
  m_inode = inode;
  m_place = offset;
  m_counted = offset;
  m_count = 0;
}

OutboxWaiting OutboxCount::Update() {
  OutboxWaiting waiting;
  const FileDescriptor file(OpenRecord(m_path));
  if (file.fd < 0) {
    if (errno != ENOENT) waiting = {errno, ErrorText(TerminalText(m_path), "", errno), m_count};
    // With the file gone, the old inode and offsets mean nothing, so counting starts afresh when
    // it appears again.
    if (errno == ENOENT) *this = OutboxCount(m_path);
    return waiting;
  }
  struct stat st {};
  if (fstat(file.fd, &st) != 0) return {errno, ErrorText(TerminalText(m_path), "", errno), m_count};
  if (st.st_ino != m_inode || static_cast<uint64_t>(st.st_size) < m_counted) {
    // Another file, or cut short: the sender starts again from the start.
    m_inode = st.st_ino;
    m_place = 0;
    m_counted = 0;
    m_count = 0;
  }
  int error = 0;
  // Reads only what was added since the last call. m_counted stops after the last whole line, so a
  // line still being written is counted once its newline arrives.
  m_counted = CountLines(file.fd, RecordIsCsv(m_path), m_counted, UINT64_MAX, error, m_count);
  if (error != 0) return {error, ErrorText(TerminalText(m_path), "cannot read: ", error), m_count};
  waiting.count = m_count;
  return waiting;
}

OutboxWaiting CountWaiting(const std::string& recordPath) {
  // The saved place is checked first, so that a place that no longer fits the file is not used as
  // the start of the count.
  const PlaceCheck check = CheckPlace(recordPath, PeekPlace(recordPath));
  if (check.error != 0) return {check.error, check.text, 0};
  OutboxCount count(recordPath);
  count.Place(check.inode, check.offset);
  return count.Update();
}
