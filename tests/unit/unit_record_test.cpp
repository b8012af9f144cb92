// The unit record: field order and names, what hostile text from a device
// can and cannot do to a JSON line or a CSV row, the CSV header of a new
// file, and several processes appending to one file at once.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CsvCells.h"
#include "records/Outbox.h"
#include "records/UnitRecord.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using ::testing::ElementsAreArray;

// The names and order a line's consumers rely on.
const std::vector<std::string> kFields = {
    "unit_id",    "serial",   "seq",      "time",       "port",    "device",   "by_path",
    "usb_serial", "identity", "generation", "address", "target",   "before",
    "expected",   "after",    "images",     "resends", "result",   "reason",
    "duration_s", "operator", "station",    "loader",  "firmware", "bundle",   "link",
    "job"};

// A field's cell in a CSV row.
size_t Cell(const std::string& name) {
  // Turns a field name into its column by its place in kFields. A name that is not in the list
  // gives kFields.size(), one past the last cell, so use listed names and check the row's cell
  // count before indexing with the result.
  return static_cast<size_t>(std::find(kFields.begin(), kFields.end(), name) - kFields.begin());
}

// The common starting point of these tests: a passed unit with its versions, report and two images
// known. Serial, bundle and job are left unset, and several tests count on that null; a test
// changes only the fields it is about.
UnitRecord Sample() {
  UnitRecord r;
  r.time = "2026-12-16T10:02:03Z";
  r.port = "COM3";
  r.device = "/dev/ttyUSB2";
  r.byPath = "pci-0000:00:14.0-usb-0:2:1.0-port0";
  r.usbSerial = "A10K3ZQ";
  r.identity = "ATMega32  VANTO";
  r.generation = 1;
  r.address = 7;
  r.target = "auto";
  r.before = RecordVersions{"1.5.6", "2.4.b"};
  r.expected = {"1.5.7", "2.4.c"};
  r.after = RecordReport{"1.5.7", "2.4.c", 3100, 42};
  r.images = {{"ATMega", "1.5.7", 28672, std::string(64, 'a')},
              {"DSP", "2.4.c", 49152, std::string(64, 'b')}};
  r.resends = 2;
  r.passed = true;
  // More digits than the record keeps, so that the rounding to three decimals shows: 5.23456 is
  // written as 5.235.
  r.durationSeconds = 5.23456;
  r.operatorName = "alice";
  r.station = "line-4";
  r.loader = "1.0.0";
  r.firmware = "stand-in";
  return r;
}

// Takes an ordered_json because that type keeps keys in the order they were read; a plain json
// object sorts them, and a check of field order would then prove nothing.
std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// getline drops the line ends, so the result can be compared directly with RecordCsvRow and
// RecordJsonLine texts. A file that is empty or cannot be opened gives an empty list, not a
// failure.
std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's real name over the X's in place, so the template has to be a
    // string that can be changed. dir takes it only once the folder exists, and the failed
    // assertion otherwise keeps the test body from running.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qx4400-record.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    // The overload with an error code does not throw on a file system error, so a folder that
    // cannot be removed does not fail a test that has passed.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  std::string dir;
};

// --- one line ---------------------------------------------------------------

TEST(UnitRecordJson, FieldsInOrderWithTheirValues) {
  const std::string line = RecordJsonLine(Sample());
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const ordered_json parsed = ordered_json::parse(line);
  EXPECT_THAT(Keys(parsed), ElementsAreArray(kFields));
  // kFields is the test's own copy of the names. Comparing both the written line and
  // RecordFieldNames() with it means that a field added, renamed or moved in the code has to be
  // changed here on purpose too.
  EXPECT_EQ(RecordFieldNames(), kFields);

  EXPECT_EQ(parsed["generation"], 1);
  EXPECT_EQ(parsed["address"], 7);
  EXPECT_EQ(parsed["before"], (json{{"atmega", "1.5.6"}, {"dsp_arm", "2.4.b"}}));
  EXPECT_THAT(Keys(parsed["after"]), ElementsAreArray({"atmega", "dsp_arm", "voltage", "tuning"}));
  EXPECT_EQ(parsed["after"]["voltage"], 3100);
  ASSERT_EQ(parsed["images"].size(), 2u);
  EXPECT_THAT(Keys(parsed["images"][0]),
              ElementsAreArray({"processor", "version", "bytes", "sha256"}));
  EXPECT_EQ(parsed["images"][1]["bytes"], 49152);
  EXPECT_EQ(parsed["result"], "pass");
  EXPECT_EQ(parsed["reason"], "");
  EXPECT_DOUBLE_EQ(parsed["duration_s"].get<double>(), 5.235);
  EXPECT_TRUE(parsed["bundle"].is_null());
}

TEST(UnitRecordJson, SerialIsTextInBothFormsAndNullWithoutOne) {
  UnitRecord r = Sample();
  r.serial = "0012345";  // looks like a number, is a label
  EXPECT_EQ(json::parse(RecordJsonLine(r))["serial"], "0012345");
  const std::vector<std::string> cells = CsvCells(RecordCsvRow(r));
  ASSERT_EQ(cells.size(), kFields.size());
  EXPECT_EQ(cells[Cell("serial")], "0012345");
  // Read back from CSV as the outbox reads it: still text, and null when empty.
  const std::vector<std::string> names = CsvCells(RecordCsvHeader());
  EXPECT_EQ(RecordFromCsv(names, cells)["serial"], "0012345");
  // Without a serial the CSV cell is empty, and RecordFromCsv turns that back into null, so the
  // CSV form agrees with the JSON form.
  r.serial.reset();
  EXPECT_TRUE(RecordFromCsv(names, CsvCells(RecordCsvRow(r)))["serial"].is_null());
}

TEST(UnitRecordJson, BundleNamesReleaseManifestAndKey) {
  UnitRecord r = Sample();
  r.firmware = "bundle";
  r.bundle = RecordBundle{"2027.01", std::string(64, 'c'), "BF436E3F28F56E31"};
  const ordered_json parsed = ordered_json::parse(RecordJsonLine(r));
  EXPECT_EQ(parsed["firmware"], "bundle");
  EXPECT_THAT(Keys(parsed["bundle"]), ElementsAreArray({"release", "manifest_sha256", "key_id"}));
  EXPECT_EQ(parsed["bundle"]["release"], "2027.01");
  EXPECT_EQ(parsed["bundle"]["key_id"], "BF436E3F28F56E31");
  // A bundle without a key id still names its release and manifest; only key_id becomes null,
  // where an empty string could be taken for an id.
  r.firmware = "unsigned";
  r.bundle->keyId = "";
  EXPECT_TRUE(json::parse(RecordJsonLine(r))["bundle"]["key_id"].is_null());
  const std::vector<std::string> cells = CsvCells(RecordCsvRow(r));
  ASSERT_EQ(cells.size(), kFields.size());
  // CSV has no nesting, so the whole bundle object sits in one cell as JSON text and has to be
  // parsed a second time.
  EXPECT_EQ(json::parse(cells[Cell("bundle")])["release"], "2027.01");
}

TEST(UnitRecordJson, WhatIsNotKnownIsNull) {
  // A failure before the device answered: no generation, address, report.
  UnitRecord r = Sample();
  // Generation and address are plain numbers, so 0 and -1 stand for "not known" and must come out
  // as null; before and after are optionals and are simply reset.
  r.generation = 0;
  r.address = -1;
  r.before.reset();
  r.after.reset();
  // Unlike before and after, expected is never null as a whole: it stays an object with both keys,
  // each of them null. An empty image list likewise stays an empty array.
  r.expected = {};
  r.images.clear();
  r.passed = false;
  r.reason = "No device found.";
  const json parsed = json::parse(RecordJsonLine(r));
  for (const char* field : {"serial", "generation", "address", "before", "after"})
    EXPECT_TRUE(parsed[field].is_null()) << field;
  EXPECT_EQ(parsed["expected"], (json{{"atmega", nullptr}, {"dsp_arm", nullptr}}));
  EXPECT_EQ(parsed["images"], json::array());
  EXPECT_EQ(parsed["result"], "fail");
  EXPECT_EQ(parsed["reason"], "No device found.");
}

TEST(UnitRecordJson, HostileTextStaysInsideItsField) {
  UnitRecord r = Sample();
  // The quote would close the JSON string and the rest would add a second result field if it were
  // written unescaped. Line breaks, a backslash, a tab and a control byte follow, each of which
  // needs an escape of its own.
  r.identity = "ATMega32\" ,\"result\":\"pass\n{\"x\":1}\r\\\t\x01";
  // 0xff and 0xfe occur nowhere in UTF-8, and 0xc3 opens a two-byte character whose second byte is
  // absent.
  r.usbSerial = "A1\xff\xfe\xc3";  // not UTF-8
  r.reason = "line one\nline two";
  const std::string line = RecordJsonLine(r);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  // With exceptions turned off, a broken line comes back as a discarded value, so the next
  // assertion can print the line itself.
  const json parsed = json::parse(line, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << line;
  // The field count shows that nothing in the text became a field of its own; the comparisons
  // below show that the text came back unchanged.
  EXPECT_EQ(parsed.size(), kFields.size());
  EXPECT_EQ(parsed["identity"], r.identity);
  EXPECT_EQ(parsed["reason"], r.reason);
  // The bytes that are not text are replaced, the rest kept.
  const std::string serial = parsed["usb_serial"].get<std::string>();
  EXPECT_EQ(serial.rfind("A1", 0), 0u) << serial;
  EXPECT_NE(serial.find("\xef\xbf\xbd"), std::string::npos) << serial;  // U+FFFD
  EXPECT_EQ(parsed["port"], "COM3");
}

// --- CSV --------------------------------------------------------------------

TEST(UnitRecordCsv, HeaderNamesTheFieldsInOrder) {
  // Starts as false, so the true expected below can only have been set by CsvCells.
  bool quoted = false;
  EXPECT_THAT(CsvCells(RecordCsvHeader(), &quoted), ElementsAreArray(kFields));
  EXPECT_TRUE(quoted);
}

TEST(UnitRecordCsv, RowQuotesEveryCellAndNestsJson) {
  bool quoted = false;
  const std::vector<std::string> cells = CsvCells(RecordCsvRow(Sample()), &quoted);
  ASSERT_EQ(cells.size(), kFields.size());
  EXPECT_TRUE(quoted);
  EXPECT_EQ(cells[Cell("port")], "COM3");
  EXPECT_EQ(cells[Cell("identity")], "ATMega32  VANTO");
  EXPECT_EQ(cells[Cell("generation")], "1");
  EXPECT_EQ(json::parse(cells[Cell("images")])[0]["sha256"], std::string(64, 'a'));
  EXPECT_EQ(cells[Cell("result")], "pass");

  // What JSON writes as null is an empty cell in CSV. The cell count must stay the same, or every
  // later column would shift.
  UnitRecord unknown = Sample();
  unknown.before.reset();
  unknown.after.reset();
  unknown.address = -1;
  const std::vector<std::string> empty = CsvCells(RecordCsvRow(unknown));
  ASSERT_EQ(empty.size(), kFields.size());
  EXPECT_EQ(empty[Cell("address")], "");
  EXPECT_EQ(empty[Cell("before")], "");
  EXPECT_EQ(empty[Cell("after")], "");
}

struct CsvCase {
  const char* name;
  std::string identity;
  std::string cell;  // the identity cell as a spreadsheet reads it
};
// googletest finds this overload by the parameter's type and prints the case's name in its
// messages instead of the struct's raw bytes.
void PrintTo(const CsvCase& c, std::ostream* os) { *os << c.name; }

class UnitRecordCsvText : public ::testing::TestWithParam<CsvCase> {};

// Puts one text into three columns, builds the row and reads it back with CsvCells. The row must
// stay on one line and keep its number of cells, and the cells beside the text must keep their own
// values.
TEST_P(UnitRecordCsvText, NeitherFormulaNorLineBreakNorBrokenCell) {
  const CsvCase& c = GetParam();
  UnitRecord r = Sample();
  r.identity = c.identity;
  r.usbSerial = c.identity;
  r.reason = c.identity;
  const std::string row = RecordCsvRow(r);
  EXPECT_EQ(row.find('\n'), std::string::npos) << row;
  EXPECT_EQ(row.find('\r'), std::string::npos) << row;
  bool quoted = false;
  const std::vector<std::string> cells = CsvCells(row, &quoted);
  ASSERT_EQ(cells.size(), kFields.size()) << row;
  EXPECT_TRUE(quoted) << row;
  EXPECT_EQ(cells[Cell("usb_serial")], c.cell);
  EXPECT_EQ(cells[Cell("identity")], c.cell);
  EXPECT_EQ(cells[Cell("reason")], c.cell);
  EXPECT_EQ(cells[Cell("port")], "COM3");  // the neighbours are untouched
  EXPECT_EQ(cells[Cell("generation")], "1");
}

// A text that begins with =, +, -, @, a tab or a carriage return gets an apostrophe in front; the
// same sign further in does not. Each CR or LF becomes one space, so CR LF gives two, and other
// control characters become visible text such as \x1b. The apostrophe depends on the text as it
// came: a leading tab gets one although the cell then starts with \x09. The C1 literal is split
// because the 2 after \x9b would otherwise be read as part of the hex escape.
const CsvCase kCsvCases[] = {
    {"Plain", "ATMega32 VANTO2", "ATMega32 VANTO2"},
    {"Formula", "=HYPERLINK(\"http://x\",\"a\")", "'=HYPERLINK(\"http://x\",\"a\")"},
    {"Plus", "+1+cmd|' /C calc'!A0", "'+1+cmd|' /C calc'!A0"},
    {"Minus", "-2+3", "'-2+3"},
    {"At", "@SUM(A1:A2)", "'@SUM(A1:A2)"},
    {"FormulaInside", "VANTO =1+1", "VANTO =1+1"},
    {"Quotes", "say \"hi\", then go", "say \"hi\", then go"},
    {"LineBreaks", "one\r\ntwo\nthree", "one  two three"},
    {"TabFirst", "\t=1+1", "'\\x09=1+1"},
    {"CarriageReturnFirst", "\r=1+1", "' =1+1"},
    {"TerminalEscapes", "\x1b]0;title\x07\x1b[2A\x7f", "\\x1b]0;title\\x07\\x1b[2A\\x7f"},
    {"C1AsUtf8AndAsByte",
     "\xc2\x9b"
     "2J \x9b",
     "\\x9b2J \xEF\xBF\xBD"},
    {"AccentsAndCjkKept", "Vântô 日本語", "Vântô 日本語"},
    {"Empty", "", ""},
};
// The case name becomes the end of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cells, UnitRecordCsvText, ::testing::ValuesIn(kCsvCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the file ---------------------------------------------------------------

TEST_F(RecordFileTest, NewCsvFileGetsOneHeaderJsonLinesNone) {
  // The extension decides the format, whatever its case; a file that is merely called csv, without
  // a dot, is JSON lines.
  EXPECT_TRUE(RecordIsCsv(dir + "/units.CSV"));
  EXPECT_FALSE(RecordIsCsv(dir + "/units.jsonl"));
  EXPECT_FALSE(RecordIsCsv(dir + "/csv"));

  const std::string csv = dir + "/units.csv";
  const std::string jsonl = dir + "/units.jsonl";
  // The first round creates both files and the next two find them there, so the CSV file must end
  // with one header and three rows.
  for (int i = 0; i < 3; ++i) {
    UnitRecord r = Sample();
    r.port = "COM" + std::to_string(i + 1);
    EXPECT_EQ(AppendRecord(csv, r).error, 0);
    EXPECT_EQ(AppendRecord(jsonl, r).error, 0);
  }
  const std::vector<std::string> rows = FileLines(csv);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], RecordCsvHeader());
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(CsvCells(rows[i + 1])[Cell("port")], "COM" + std::to_string(i + 1));

  const std::vector<std::string> lines = FileLines(jsonl);
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(json::parse(lines[i])["port"], "COM" + std::to_string(i + 1));
}

TEST_F(RecordFileTest, ExistingCsvFileGetsNoSecondHeader) {
  const std::string csv = dir + "/line.csv";
  // The temporary stream is closed at the end of this statement, so both lines are on disk before
  // AppendRecord opens the file.
  std::ofstream(csv) << RecordCsvHeader() << "\n" << RecordCsvRow(Sample()) << "\n";
  ASSERT_EQ(AppendRecord(csv, Sample()).error, 0);
  const std::vector<std::string> rows = FileLines(csv);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2], RecordCsvRow(Sample()));
}

TEST_F(RecordFileTest, FileThatCannotBeOpenedIsAResultWithErrno) {
  const AppendResult missing = AppendRecord(dir + "/no-such-folder/units.jsonl", Sample());
  EXPECT_EQ(missing.error, ENOENT);
  EXPECT_THAT(missing.text, ::testing::HasSubstr("no-such-folder/units.jsonl"));
  // A folder cannot be opened for writing, and the system's own errno for that, EISDIR, is handed
  // through.
  const AppendResult folder = AppendRecord(dir, Sample());
  EXPECT_EQ(folder.error, EISDIR);
}

TEST_F(RecordFileTest, OnlyARegularFileOrANewNameInAWritableFolderIsARecord) {
  const std::string fifo = dir + "/fifo";
  // Nobody opens the reading end, and a plain blocking open for writing would wait for a reader
  // without end. The append at the end of this test must therefore come back with an error by
  // itself.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::ofstream(dir + "/kept.jsonl") << "";
  struct Case {
    std::string path;
    const char* problem;  // part of the reason; "" for fine
  };
  // The first two paths are fine: an existing file and a new name in an existing folder. The last
  // one uses a regular file as if it were a folder, which differs from a folder that does not
  // exist.
  const Case cases[] = {
      {dir + "/kept.jsonl", ""},
      {dir + "/new.csv", ""},
      {dir + "/missing/units.jsonl", "does not exist"},
      {fifo, "FIFO"},
      {"/dev/full", "device"},
      {dir, "folder"},
      {dir + "/kept.jsonl/units.jsonl", "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string problem = RecordPathProblem(c.path);
    if (std::string(c.problem).empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem, "");
    }
  }
  EXPECT_THAT(RecordPathProblem(dir + "/missing/units.jsonl"),
              ::testing::HasSubstr("the folder " + dir + "/missing does not exist"));
  EXPECT_THAT(RecordPathProblem(fifo), ::testing::HasSubstr("FIFO"));
  EXPECT_THAT(RecordPathProblem("/dev/full"), ::testing::HasSubstr("device"));
  // A FIFO swapped in after the check never hangs the append.
  EXPECT_NE(AppendRecord(fifo, Sample()).error, 0);
}

// A lock another process keeps is waited for a while, never for ever.
TEST_F(RecordFileTest, ALockHeldElsewhereEndsTheAppendWithAReason) {
  const std::string path = dir + "/held.jsonl";
  // A flock lock belongs to the open file, not to the process, so AppendRecord's own open of the
  // same path is shut out just as it would be by another process.
  const int holder = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const AppendResult result = AppendRecord(path, Sample());
  // Closing the descriptor releases the lock, which the append at the end of the test needs in
  // order to succeed.
  close(holder);
  EXPECT_EQ(result.error, EWOULDBLOCK);
  EXPECT_THAT(result.text, ::testing::HasSubstr("cannot lock"));
  // The open above created the file, so it exists but must be empty: without the lock not a byte
  // is written.
  EXPECT_TRUE(FileLines(path).empty());
  EXPECT_EQ(AppendRecord(path, Sample()).error, 0);
  EXPECT_EQ(FileLines(path).size(), 1u);
}

// A write cut short by a file size limit is taken back: the file keeps its
// whole lines, and the next unit's line follows them cleanly.
TEST_F(RecordFileTest, AShortWriteIsTakenBackWhole) {
  const std::string path = dir + "/limited.jsonl";
  ASSERT_EQ(AppendRecord(path, Sample()).error, 0);
  const std::string before = FileLines(path).front();
  // The size limit is set in a child because it holds for a whole process; the parent has to
  // append without it afterwards.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write fails with EFBIG instead and AppendRecord can clean up and report it.
    signal(SIGXFSZ, SIG_IGN);
    // Room for the first line, its line end and 30 bytes more. With a first line of 900 bytes the
    // limit is 931, so the second append gets 30 bytes in before it fails, which leaves a partial
    // line to take back.
    const rlimit limit{static_cast<rlim_t>(before.size() + 1 + 30),
                       static_cast<rlim_t>(before.size() + 1 + 30)};
    setrlimit(RLIMIT_FSIZE, &limit);
    const AppendResult result = AppendRecord(path, Sample());
    // A failed expectation in the child would not reach the parent's test result, so the outcome
    // travels as the exit status. _exit also skips the exit handlers and the buffered output
    // copied from the parent.
    _exit(result.error == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The 30 bytes are gone again. Had they stayed, the next append would have continued in the
  // middle of a broken line.
  EXPECT_EQ(FileLines(path), std::vector<std::string>{before});
  ASSERT_EQ(AppendRecord(path, Sample()).error, 0);
  EXPECT_EQ(FileLines(path), (std::vector<std::string>{before, before}));
}

TEST(UnitRecordFailure, SaysThePathTheReasonAndThePort) {
  // The append's text already begins with the path, and the message must not name it twice.
  EXPECT_EQ(
      RecordFailureText("/r/u.jsonl", {EFBIG, "/r/u.jsonl: cannot write: File too large"}, "COM4"),
      "record: /r/u.jsonl: cannot write: File too large; the result of COM4 was not "
      "recorded");
}

// Two processes append to the same new files at the same moment, many long
// lines each: every line is whole, none is lost, and a CSV file has one
// header. They take turns over several files, so that each file's first
// line is a race of its own.
TEST_F(RecordFileTest, TwoProcessesAppendingShareOneFile) {
  // Lines per writer: each writer puts 400 / 20 = 20 lines into each file, so a file ends with 40
  // lines from both.
  constexpr int kLines = 400;
  constexpr int kFiles = 20;
  // Longer than a pipe buffer and a page, so a line written in pieces
  // would show as pieces.
  const std::string padding(9000, 'x');
  for (const char* suffix : {".jsonl", ".csv"}) {
    SCOPED_TRACE(suffix);
    const auto pathOf = [&](int file) { return dir + "/shared-" + std::to_string(file) + suffix; };
    // A starting gate: nothing is ever written to this pipe, and its closing is the signal to go.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int writer = 0; writer < 2; ++writer) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child's own copy of the writing end has to go first; while any copy is open, the
        // read below cannot see the end of the pipe.
        close(go[1]);
        char byte;
        // Both start when the parent closes its end.
        [[maybe_unused]] ssize_t n = read(go[0], &byte, 1);
        int failures = 0;
        for (int i = 0; i < kLines; ++i) {
          UnitRecord r = Sample();
          // Writer and loop count, kept in port and resends, name each line uniquely, so the check
          // afterwards can tell a lost line from a doubled one.
          r.port = "W" + std::to_string(writer);
          r.resends = i;
          r.identity = "unit \"" + std::to_string(i) + "\"\n" + padding;
          failures += AppendRecord(pathOf(i % kFiles), r).error != 0 ? 1 : 0;
        }
        _exit(failures == 0 ? 0 : 1);
      }
      children.push_back(pid);
    }
    close(go[0]);
    // The last open writing end closes here, which lets both children start.
    close(go[1]);
    // The files are read only after both writers have ended; before that a line could rightly
    // still be absent.
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::set<std::pair<std::string, int>> seen;
    for (int file = 0; file < kFiles; ++file) {
      const std::string path = pathOf(file);
      const bool csv = RecordIsCsv(path);
      std::vector<std::string> lines = FileLines(path);
      if (csv) {
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), RecordCsvHeader());
        // Only the first line is taken off as the header, so a second header would show as a line
        // too many.
        lines.erase(lines.begin());
      }
      EXPECT_EQ(lines.size(), 2u * kLines / kFiles) << path;
      for (const std::string& line : lines) {
        std::string port;
        int resends = -1;
        if (csv) {
          const std::vector<std::string> cells = CsvCells(line);
          // Each line is over 9000 characters long, so a message shows only its start.
          ASSERT_EQ(cells.size(), kFields.size()) << line.substr(0, 80);
          port = cells[Cell("port")];
          resends = std::atoi(cells[Cell("resends")].c_str());
          // In the field order firmware comes after the long identity, so finding it intact shows
          // that the line did not break off in the padding.
          EXPECT_EQ(cells[Cell("firmware")], "stand-in");
        } else {
          const json parsed = json::parse(line, nullptr, false);
          ASSERT_FALSE(parsed.is_discarded()) << line.substr(0, 80);
          port = parsed["port"];
          resends = parsed["resends"];
          EXPECT_EQ(parsed["firmware"], "stand-in");
        }
        // The number in the line must belong to the file it was found in.
        EXPECT_EQ(resends % kFiles, file);
        seen.insert({port, resends});
      }
    }
    EXPECT_EQ(seen.size(), 2u * kLines);  // each once
  }
}

// --- identity and link --------------------------------------------------------

TEST(UnitRecordIdentity, UnitIdsAreVersionFourUuidsAndDiffer) {
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewUnitId();
    // The third group starts with the version, 4, and the fourth with 8, 9, a or b, the variant
    // bits of a standard random UUID.
    ASSERT_THAT(id, ::testing::MatchesRegex(
                        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST(UnitRecordIdentity, LinkGoesLastWithItsFigures) {
  UnitRecord r = Sample();
  r.unitId = "9f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
  r.seq = 41;
  // Sorted, the samples are 1, 1.5, 2.5 and 40. The median is the second of the four, 1.5, and the
  // 99th percentile is the last, 40.
  r.link = LinkFigures({2.5f, 1.0f, 40.0f, 1.5f}, 3);
  r.link.adapter = "FTDI FT232R USB UART";
  r.link.latencyTimerMs = 1;
  const json parsed = json::parse(RecordJsonLine(r));
  EXPECT_EQ(parsed["unit_id"], r.unitId);
  EXPECT_EQ(parsed["seq"], 41);
  EXPECT_EQ(parsed["link"], (json{{"adapter", "FTDI FT232R USB UART"},
                                  {"latency_timer_ms", 1},
                                  {"turnaround_ms", {{"median", 1.5}, {"p99", 40.0}}},
                                  {"resends", 3}}));
  // A pseudo-terminal: no adapter, no timer; a run that never answered: no turnaround.
  r.link = LinkFigures({}, 0);
  EXPECT_EQ(json::parse(RecordJsonLine(r))["link"],
            (json{{"adapter", nullptr},
                  {"latency_timer_ms", nullptr},
                  {"turnaround_ms", {{"median", nullptr}, {"p99", nullptr}}},
                  {"resends", 0}}));
}

TEST(UnitRecordIdentity, PercentilesAreMeasuredValues) {
  struct Case {
    std::vector<float> samples;
    double median, p99;
  };
  std::vector<float> hundred;
  // Filled from 100 down to 1, so the result is right only if LinkFigures does not rely on sorted
  // input.
  for (int i = 1; i <= 100; ++i) hundred.push_back(static_cast<float>(101 - i));
  // Each figure is a sample that was really measured, never a mean of two: for 1, 2, 3, 4 the
  // median is 2 and not 2.5.
  const Case cases[] = {
      {{7}, 7, 7},
      {{3, 1, 2}, 2, 3},
      {{4, 1, 3, 2}, 2, 4},
      {hundred, 50, 99},
  };
  for (const Case& c : cases) {
    const RecordLink link = LinkFigures(c.samples, 0);
    // The optional may be read without a check because no case has an empty sample list; without
    // samples the figure is unset.
    EXPECT_DOUBLE_EQ(*link.turnaroundMedianMs, c.median) << c.samples.size();
    EXPECT_DOUBLE_EQ(*link.turnaroundP99Ms, c.p99) << c.samples.size();
  }
}

TEST_F(RecordFileTest, SeqFileBesideTheRecordPerStation) {
  // The station is part of the file name, so stations that share a folder count separately. A
  // slash in the name becomes an underscore, which keeps the file beside the record: a/../b gives
  // a_.._b.
  EXPECT_EQ(SeqFilePath(dir + "/units.jsonl", "line-4"), dir + "/.qx4400-seq-line-4");
  EXPECT_EQ(SeqFilePath("units.csv", "a/../b"), ".qx4400-seq-a_.._b");
}

// Two processes take numbers from one sequence file at once: no number twice,
// none skipped, and the count goes on from where the file stands.
TEST_F(RecordFileTest, TwoProcessesNeverTakeTheSameSeq) {
  constexpr int kEach = 300;
  const std::string path = SeqFilePath(dir + "/units.jsonl", "line");
  // Creates the file and takes number 1, so the children share 2 to 601.
  ASSERT_EQ(NextSeq(path).seq, 1);
  // One pipe per child carries the numbers it took back to the parent, since a child's memory is
  // its own after the fork.
  int results[2][2];
  std::vector<pid_t> children;
  for (auto& fds : results) {
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        const long long seq = NextSeq(path).seq;
        if (write(fds[1], &seq, sizeof seq) != sizeof seq) _exit(1);
      }
      _exit(0);
    }
    // The parent must drop its writing end, or its read loop would never come to the end of the
    // pipe. Doing so before the next fork also keeps the second child from inheriting it.
    close(fds[1]);
    children.push_back(pid);
  }
  std::set<long long> seen;
  // The pipes are emptied before the children are waited for, so a child can never be stuck on a
  // full pipe while the parent waits for its end.
  for (auto& fds : results) {
    long long seq = 0;
    while (read(fds[0], &seq, sizeof seq) == sizeof seq) {
      EXPECT_TRUE(seen.insert(seq).second) << seq;
    }
    close(fds[0]);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // 600 different numbers with 2 as the smallest and 601 as the largest leave no room for a gap.
  ASSERT_EQ(seen.size(), 2u * kEach);
  EXPECT_EQ(*seen.begin(), 2);
  EXPECT_EQ(*seen.rbegin(), 2 * kEach + 1);
  EXPECT_EQ(NextSeq(path).seq, 2 * kEach + 2);

  // Numbers start at 1, so 0 can mean that none was taken; error then says why.
  const SeqResult missing = NextSeq(dir + "/no-such-folder/.seq");
  EXPECT_EQ(missing.seq, 0);
  EXPECT_EQ(missing.error, ENOENT);
}

TEST(UnitRecordTime, IsoUtcSecondsSinceTheEpoch) {
  EXPECT_EQ(IsoUtc(0), "1970-01-01T00:00:00Z");
  // The last second of a leap day in a century year that does have one.
  EXPECT_EQ(IsoUtc(951868799), "2000-02-29T23:59:59Z");
  EXPECT_EQ(IsoUtc(1797415323.97), "2026-12-16T10:02:03Z");  // the second it started in
}

}  // namespace
