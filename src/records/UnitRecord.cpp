#include "records/UnitRecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "serial/TerminalText.h"

namespace {

using nlohmann::ordered_json;

ordered_json Versions(const RecordVersions& v) {
  const auto text = [](const std::string& s) {
    return s.empty() ? ordered_json() : ordered_json(s);
  };
  return ordered_json{{"atmega", text(v.atmega)}, {"dsp_arm", text(v.dspArm)}};
}


// A cell a spreadsheet shows and never runs: a leading character that starts
// a formula (or hides one behind a TAB or CR) gets an apostrophe, line
// breaks become blanks, and no control or stray byte reaches the sheet.
std::string CsvCell(std::string value) {
  const bool formula = !value.empty() && std::strchr("=+-@\t\r", value[0]) != nullptr;
  for (char& c : value)
    if (c == '\r' || c == '\n') c = ' ';
  std::string text = TerminalText(value);
  if (formula) text.insert(0, "'");
  std::string cell = "\"";
  for (char c : text) {
    if (c == '"') cell += '"';
    cell += c;
  }
  return cell + "\"";
}

}  // namespace

ordered_json RecordJson(const UnitRecord& r) {
  ordered_json images = ordered_json::array();
  for (const RecordImage& image : r.images)
    images.push_back({{"processor", image.processor},
                      {"version", image.version},
                      {"bytes", image.bytes},
                      {"sha256", image.sha256}});
  ordered_json after;  // null without a report
  if (r.after) {
    after = ordered_json{{"atmega", r.after->atmega},
                         {"dsp_arm", r.after->dspArm},
                         {"voltage", r.after->voltage},
                         {"tuning", r.after->tuning}};
  }
  const auto optional = [](const auto& value) {
    return value ? ordered_json(*value) : ordered_json();
  };
  const auto rounded = [](const std::optional<double>& ms) {
    return ms ? ordered_json(std::round(*ms * 1000) / 1000) : ordered_json();
  };
  ordered_json link{
      {"adapter", r.link.adapter.empty() ? ordered_json() : ordered_json(r.link.adapter)},
      {"latency_timer_ms", optional(r.link.latencyTimerMs)},
      {"turnaround_ms",
       {{"median", rounded(r.link.turnaroundMedianMs)}, {"p99", rounded(r.link.turnaroundP99Ms)}}},
      {"exchange_delay_ms",
       {{"median", rounded(r.link.exchangeDelayMedianMs)},
        {"p99", rounded(r.link.exchangeDelayP99Ms)}}},
      {"resends", r.link.resends},
  };
  return ordered_json{
      {"unit_id", r.unitId},
      {"serial", optional(r.serial)},
      {"seq", r.seq},
      {"time", r.time},
      {"port", r.port},
      {"device", r.device},
      {"by_path", r.byPath},
      {"usb_serial", r.usbSerial},
      {"identity", r.identity},
      {"generation", r.generation > 0 ? ordered_json(r.generation) : ordered_json()},
      {"address", r.address >= 0 ? ordered_json(r.address) : ordered_json()},
      {"target", r.target},
      {"before", r.before ? Versions(*r.before) : ordered_json()},
      {"expected", Versions(r.expected)},
      {"after", after},
      {"images", images},
      {"resends", r.resends},
      {"result", r.passed ? "pass" : "fail"},
      {"reason", r.reason},
      {"duration_s", std::round(r.durationSeconds * 1000) / 1000},
      {"operator", r.operatorName},
      {"station", r.station},
      {"loader", r.loader},
      {"firmware", r.firmware},
      {"bundle",
       r.bundle ? ordered_json{{"release", r.bundle->release},
                               {"manifest_sha256", r.bundle->manifestSha256},
                               {"key_id", r.bundle->keyId.empty() ? ordered_json()
                                                                  : ordered_json(r.bundle->keyId)}}
                : ordered_json()},
      {"link", link},
      {"job",
       r.job ? ordered_json{{"job_id", r.job->jobId},
                            {"name", r.job->name},
                            {"lot", r.job->lot},
                            {"job_sha256", r.job->jobSha256},
                            {"lease_id", r.job->leaseId.empty() ? ordered_json()
                                                                : ordered_json(r.job->leaseId)}}
             : ordered_json()},
  };
}

std::string VersionsLine(const RecordReport& report) {
  return "ATMega " + report.atmega + ", DSP/ARM " + report.dspArm;
}

const std::vector<std::string>& RecordFieldNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> keys;
    const ordered_json json = RecordJson(UnitRecord{});
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    return keys;
  }();
  return names;
}

std::string RecordJsonLine(const UnitRecord& record) {
  // Invalid UTF-8 from a device is replaced, not thrown.
  return RecordJson(record).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::string RecordCsvHeader() {
  std::string line;
  for (const std::string& name : RecordFieldNames())
    line += (line.empty() ? "" : ",") + CsvCell(name);
  return line;
}

std::string RecordCsvRow(const UnitRecord& record) {
  std::string line;
  bool first = true;
  const ordered_json json = RecordJson(record);
  for (auto it = json.begin(); it != json.end(); ++it) {
    const ordered_json& value = *it;
    std::string text;
    if (value.is_string())
      text = value.get<std::string>();
    else if (!value.is_null())
      text = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    line += (first ? "" : ",") + CsvCell(text);
    first = false;
  }
  return line;
}

bool RecordIsCsv(const std::string& path) {
  return path.size() >= 4 && strcasecmp(path.c_str() + path.size() - 4, ".csv") == 0;
}

std::string RecordPathProblem(const std::string& path) {
  if (path.empty()) return "no file name given";
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "is a folder, not a file";
    if (S_ISFIFO(st.st_mode)) return "is a FIFO, not a regular file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "is a device, not a regular file";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if (access(path.c_str(), W_OK) != 0)
      return std::string("cannot be written: ") + std::strerror(errno);
    return "";
  }
  if (errno != ENOENT) return std::strerror(errno);
  const size_t slash = path.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  if (stat(folder.c_str(), &st) != 0) return "the folder " + folder + " does not exist";
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return "the folder " + folder + " cannot be written: " + std::strerror(errno);
  return "";
}

int LockWithin(int fd, int ms) {
  for (int waited = 0;; waited += 10) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || waited >= ms) return errno;
    usleep(10'000);
  }
}

HelperFile OpenHelperFile(const std::string& path, int flags) {
  const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd >= 0) return {fd, 0, ""};
  const int error = errno;
  if (error == ELOOP)
    return {-1, error,
            path + ": a symbolic link, refused (a helper file is never written through a link)"};
  return {-1, error, path + ": " + std::strerror(error)};
}

AppendResult AppendRecord(const std::string& path, const UnitRecord& record) {
  // Non-blocking: a FIFO put in its place must not hang the station.
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) return {errno, path + ": " + std::strerror(errno)};
  AppendResult result;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    result = {EINVAL, path + ": not a regular file"};
  } else if (const int error = LockWithin(fd); error != 0) {
    result = {error, path + ": cannot lock: " +
                         (error == EWOULDBLOCK ? std::string("another program holds the lock")
                                               : std::string(std::strerror(error)))};
  } else if (fstat(fd, &st) != 0) {
    result = {errno, path + ": " + std::strerror(errno)};
  } else {
    // Under the lock: only one writer sees the file empty, and the size is
    // where this line starts.
    const off_t before = st.st_size;
    const bool csv = RecordIsCsv(path);
    std::string text;
    if (csv && before == 0) text = RecordCsvHeader() + "\n";
    text += (csv ? RecordCsvRow(record) : RecordJsonLine(record)) + "\n";
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int error = n < 0 ? errno : EIO;
        result = {error, path + ": cannot write: " + std::strerror(error)};
        break;
      }
      done += static_cast<size_t>(n);
    }
    // Half a line would glue the next unit's line to it: take it back.
    if (result.error != 0 && done > 0 && ftruncate(fd, before) != 0)
      result.text += std::string("; taking back the partial line failed: ") + std::strerror(errno);
  }
  close(fd);  // also releases the lock
  return result;
}

std::string RecordFailureText(const std::string& path, const AppendResult& result,
                              const std::string& port) {
  std::string reason = result.text;
  // The result's text starts with the path already.
  if (reason.rfind(path + ": ", 0) == 0) reason.erase(0, path.size() + 2);
  return "record: " + path + ": " + reason + "; the result of " + port + " was not recorded";
}

std::string IsoUtc(double secondsSinceEpoch) {
  const std::time_t t = static_cast<std::time_t>(secondsSinceEpoch);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string NewUnitId() {
  uint8_t bytes[16] = {};
  size_t done = 0;
  while (done < sizeof bytes) {
    const ssize_t n = getrandom(bytes + done, sizeof bytes - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // only before the kernel's pool is ready at boot; not seen here
    done += static_cast<size_t>(n);
  }
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 1
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0f];
  }
  return text;
}

std::string SeqFilePath(const std::string& recordPath, const std::string& station) {
  const size_t slash = recordPath.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : recordPath.substr(0, slash + 1);
  std::string name;
  for (char c : station)  // a host name, but never a path
    name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.') ? c : '_';
  return folder + ".qx4400-seq-" + (name.empty() ? "station" : name);
}

SeqResult NextSeq(const std::string& seqPath) {
  const HelperFile file = OpenHelperFile(seqPath, O_RDWR | O_CREAT);
  if (file.fd < 0) return {0, file.error, file.text};
  const int fd = file.fd;
  SeqResult result;
  if (const int error = LockWithin(fd); error != 0) {
    result = {0, error, seqPath + ": cannot lock: " + std::strerror(error)};
  } else {
    char text[32] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    long long last = 0;
    if (n > 0) last = std::strtoll(text, nullptr, 10);
    // A fixed width: the number is always rewritten in place, whole. No
    // sync: this runs on the thread that serves the devices, and the record
    // line itself is not synced either.
    char next[32];
    const int length = std::snprintf(next, sizeof next, "%020lld\n", std::max(last, 0LL) + 1);
    errno = 0;
    if (pwrite(fd, next, static_cast<size_t>(length), 0) != length)
      result = {0, errno != 0 ? errno : EIO,
                seqPath + ": cannot write: " + std::strerror(errno != 0 ? errno : EIO)};
    else
      result.seq = std::max(last, 0LL) + 1;
  }
  close(fd);
  return result;
}

namespace {

// Nearest rank: a value that was measured, never one made up between two.
// None without a sample.
std::optional<double> Rank(const std::vector<float>& sorted, double q) {
  if (sorted.empty()) return std::nullopt;
  const size_t n = sorted.size();
  const size_t index = static_cast<size_t>(std::ceil(q * static_cast<double>(n)));
  return static_cast<double>(sorted[std::clamp<size_t>(index, 1, n) - 1]);
}

}  // namespace

RecordLink LinkFigures(std::vector<float> turnaroundsMs, int resends,
                       std::vector<float> exchangeDelaysMs) {
  RecordLink link;
  link.resends = resends;
  std::sort(turnaroundsMs.begin(), turnaroundsMs.end());
  std::sort(exchangeDelaysMs.begin(), exchangeDelaysMs.end());
  link.turnaroundMedianMs = Rank(turnaroundsMs, 0.5);
  link.turnaroundP99Ms = Rank(turnaroundsMs, 0.99);
  link.exchangeDelayMedianMs = Rank(exchangeDelaysMs, 0.5);
  link.exchangeDelayP99Ms = Rank(exchangeDelaysMs, 0.99);
  link.exchanges = static_cast<int>(exchangeDelaysMs.size());
  return link;
}
