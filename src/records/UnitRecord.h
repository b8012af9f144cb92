// The record of one unit a production line programmed: one line per unit,
// appended to a JSON Lines file or, for a name ending in .csv, a CSV file.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

struct RecordVersions {
  std::string atmega;  // "" for none
  std::string dspArm;
};

struct RecordReport {
  std::string atmega;
  std::string dspArm;
  int voltage = 0;
  int tuning = 0;
};

// "ATMega 1.5.7, DSP/ARM 2.4.c": a unit's versions on one line, as the device
// gave them (not yet terminal-safe).
std::string VersionsLine(const RecordReport& report);

struct RecordImage {
  std::string processor;  // "ATMega", "DSP" or "ARM"
  std::string version;
  size_t bytes = 0;    // the image's own length
  std::string sha256;  // of those bytes, lower-case hex
};

struct RecordBundle {
  std::string release;
  std::string manifestSha256;
  std::string keyId;  // "" when unsigned
};

// The line's health during one unit, as the loader saw it.
struct RecordLink {
  std::string adapter;                       // USB manufacturer and product; "" when not USB
  std::optional<int> latencyTimerMs;         // the adapter's latency timer, where it has one
  std::optional<double> turnaroundMedianMs;  // none without a single answer
  std::optional<double> turnaroundP99Ms;
  // What the line adds to each exchange (see ByteLink::ExchangeDelays).
  std::optional<double> exchangeDelayMedianMs;
  std::optional<double> exchangeDelayP99Ms;
  int exchanges = 0;  // exchange delays measured (not written)
  int resends = 0;
};

// The released job a unit was programmed under, and the quota lease that
// held its slot ("" without a quota).
struct RecordJob {
  std::string jobId;
  std::string name;
  std::string lot;
  std::string jobSha256;  // of the job file
  std::string leaseId;
};

struct UnitRecord {
  std::string unitId;  // random UUID, made when the unit's run starts
  std::optional<std::string> serial;  // the label scanned for the unit; none when none was
  long long seq = 0;   // per station, counting up
  std::string time;    // start of the unit's run, ISO 8601 UTC
  std::string port;
  std::string device;
  std::string byPath;
  std::string usbSerial;
  std::string identity;
  int generation = 0;  // 0: none named
  int address = -1;    // -1: no reply
  std::string target;  // auto, atmega or dsp
  std::optional<RecordVersions> before;
  RecordVersions expected;
  std::optional<RecordReport> after;
  std::vector<RecordImage> images;
  int resends = 0;
  bool passed = false;
  std::string reason;  // the failure line; empty on pass
  double durationSeconds = 0;
  std::string operatorName;
  std::string station;
  std::string loader;
  std::string firmware;                // stand-in, maker, bundle or unsigned
  std::optional<RecordBundle> bundle;  // the firmware bundle the images came from
  RecordLink link;
  std::optional<RecordJob> job;  // none outside a job
};

// The reason of a unit stopped by the operator or a signal.
inline constexpr const char* kReasonInterrupted = "interrupted";

// The field names, in record order.
const std::vector<std::string>& RecordFieldNames();

// The record as JSON; CSV cells take the nested values as JSON text.
nlohmann::ordered_json RecordJson(const UnitRecord& record);
// One JSON object, without line end; text from the device or the system is
// escaped by the JSON library and can never break the line.
std::string RecordJsonLine(const UnitRecord& record);

// One CSV row, without line end: every field quoted, a field that a
// spreadsheet would run as a formula (=, +, -, @, TAB or CR first)
// neutralised with a leading apostrophe, line breaks replaced by blanks,
// other controls and invalid UTF-8 made visible (TerminalText).
std::string RecordCsvRow(const UnitRecord& record);
std::string RecordCsvHeader();

// True for a record file whose name asks for CSV.
bool RecordIsCsv(const std::string& path);

struct AppendResult {
  int error = 0;  // errno, 0 on success
  std::string text;
};

// Whether a record may be kept at path, before any port is opened: an
// existing regular file we may write, or a name not yet taken in a folder
// that exists and that we may write. Anything else (a missing folder, a
// FIFO, a device, a folder) is refused with the reason ("" when fine).
std::string RecordPathProblem(const std::string& path);

// How long an append waits for another process's lock on the record.
inline constexpr int kRecordLockMs = 2000;

// Appends the record to the file with one write under an exclusive lock, so
// that several processes may share one file; a new CSV file starts with its
// header row in the same write. A write that fails or falls short is taken
// back, so the file only ever holds whole lines. The lock is waited for at
// most kRecordLockMs.
AppendResult AppendRecord(const std::string& path, const UnitRecord& record);

// A random UUID (version 4) from the kernel's random source.
std::string NewUnitId();

// The folder's sequence file for one station: a file beside the record.
std::string SeqFilePath(const std::string& recordPath, const std::string& station);

struct SeqResult {
  long long seq = 0;  // 0 when it failed
  int error = 0;
  std::string text;
};

// Takes the next number from the sequence file under an exclusive lock, so
// that processes sharing the folder never get the same number.
SeqResult NextSeq(const std::string& seqPath);

// An exclusive flock on `fd`, waited for at most `ms`: 0 or the errno
// (EWOULDBLOCK once the time is up).
int LockWithin(int fd, int ms = kRecordLockMs);

// A helper file beside the record (the sequence, the sender's place, the
// refused lines) opened with O_NOFOLLOW, so that a link planted in its place
// never aims a write at another file; a link is refused with a line naming it.
struct HelperFile {
  int fd = -1;
  int error = 0;  // errno
  std::string text;
};
HelperFile OpenHelperFile(const std::string& path, int flags);

// The link figures from the turnarounds and exchange delays of a run
// (milliseconds, any order).
RecordLink LinkFigures(std::vector<float> turnaroundsMs, int resends,
                       std::vector<float> exchangeDelaysMs = {});

// What a front end says when a unit's result could not be recorded.
std::string RecordFailureText(const std::string& path, const AppendResult& result,
                              const std::string& port);

// "2026-12-16T10:02:03Z" for a time in seconds since the epoch.
std::string IsoUtc(double secondsSinceEpoch);
