// The outbox as the sender reads it (whole lines only, CSV back to records,
// the place kept beside it), connection strings fit to show, and the
// summary of a fixed record file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "records/Database.h"
#include "records/Outbox.h"
#include "records/Sender.h"
#include "records/Summary.h"
#include "records/UnitRecord.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qx4400-outbox.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  void Write(const std::string& path, const std::string& text, bool append = false) {
    std::ofstream(path, append ? std::ios::app : std::ios::trunc) << text;
  }
  std::string dir;
};

UnitRecord Unit(const std::string& id, const std::string& port, bool passed) {
  UnitRecord r;
  r.unitId = id;
  r.seq = 7;
  r.time = "2026-12-16T10:00:00Z";
  r.port = port;
  r.identity = "=cmd|' /C calc'!A0";  // neutralised in CSV, given back as it was
  r.before = RecordVersions{"1.5.6", ""};
  r.passed = passed;
  r.reason = passed ? "" : "No device found.";
  r.durationSeconds = 12.5;
  r.link = LinkFigures({1.5f, 2.5f}, 1);
  return r;
}

TEST_F(OutboxTest, OnlyWholeLinesAreTakenAndThePlaceMovesPastThem) {
  const std::string path = dir + "/units.jsonl";
  const std::string first = RecordJsonLine(Unit("a", "COM1", true));
  const std::string second = RecordJsonLine(Unit("b", "COM2", false));
  Write(path, first + "\n\nnot json\n" + second.substr(0, 40));

  OutboxRead read = ReadOutbox(path, 0);
  ASSERT_EQ(read.error, 0);
  ASSERT_EQ(read.lines.size(), 2u);  // the blank line is nothing, the last is being written
  EXPECT_EQ(read.lines[0].record["unit_id"], "a");
  EXPECT_TRUE(read.lines[1].record.is_null());
  EXPECT_EQ(read.lines[1].text, "not json");
  const uint64_t place = read.lines[1].end;

  Write(path, second.substr(40) + "\n", true);
  read = ReadOutbox(path, place);
  ASSERT_EQ(read.lines.size(), 1u);
  EXPECT_EQ(read.lines[0].record["unit_id"], "b");
  EXPECT_EQ(read.lines[0].end, read.size);
  EXPECT_EQ(ReadOutbox(path, place, 1).lines.size(), 1u);
  EXPECT_EQ(ReadOutbox(dir + "/none.jsonl", 0).lines.size(), 0u);
}

TEST_F(OutboxTest, CsvRowsComeBackAsTheRecordsTheyWere) {
  const std::string path = dir + "/units.csv";
  for (const UnitRecord& r : {Unit("a", "COM1", true), Unit("b", "COM2", false)})
    ASSERT_EQ(AppendRecord(path, r).error, 0);
  const OutboxRead read = ReadOutbox(path, 0);
  ASSERT_EQ(read.lines.size(), 2u);  // the header is never a record
  for (size_t i = 0; i < 2; ++i) {
    const UnitRecord r = Unit(i == 0 ? "a" : "b", i == 0 ? "COM1" : "COM2", i == 0);
    EXPECT_EQ(json(read.lines[i].record), json::parse(RecordJsonLine(r))) << read.lines[i].text;
  }
  // Starting inside the header still starts after it.
  EXPECT_EQ(ReadOutbox(path, 3).lines.size(), 2u);
}

TEST_F(OutboxTest, PlaceSurvivesAndANewFileStartsAgain) {
  const std::string path = dir + "/units.jsonl";
  {
    OutboxState state(path);
    ASSERT_EQ(state.Lock(), "");
    EXPECT_EQ(state.Load().offset, 0u);
    ASSERT_EQ(state.Save({1234, 99, 0, ""}), "");
    ASSERT_EQ(state.Save({567, 99, 0, ""}), "");  // shorter number, same width
  }
  OutboxState again(path);
  ASSERT_EQ(again.Lock(), "");
  const OutboxPlace place = again.Load();
  EXPECT_EQ(place.offset, 567u);
  EXPECT_EQ(place.inode, 99u);
  EXPECT_EQ(StartOffset(place, 99, 1000), 567u);
  EXPECT_EQ(StartOffset(place, 98, 1000), 0u);  // another file by that name
  EXPECT_EQ(StartOffset(place, 99, 500), 0u);   // cut short: read it again
}

TEST_F(OutboxTest, WaitingCountsWholeRecordLinesAfterThePlace) {
  const std::string path = dir + "/units.jsonl";
  const std::string line = RecordJsonLine(Unit("a", "COM1", true)) + "\n";
  Write(path, line + line + line + "{\"partial");
  EXPECT_EQ(CountWaiting(path).count, 3u);
  OutboxState state(path);
  ASSERT_EQ(state.Lock(), "");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_EQ(state.Save({line.size(), st.st_ino, 0, ""}), "");
  EXPECT_EQ(CountWaiting(path).count, 2u);
}

uint64_t Inode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The place after the second of three lines, with its fingerprint, and what
// becomes of it when the file is changed under it.
TEST_F(OutboxTest, APlaceHoldsOnlyWhileTheFileHoldsWhatWasSent) {
  const std::string path = dir + "/units.jsonl";
  const std::string a = RecordJsonLine(Unit("a", "COM1", true)) + "\n";
  const std::string b = RecordJsonLine(Unit("b", "COM2", true)) + "\n";
  const std::string c = RecordJsonLine(Unit("c", "COM3", false)) + "\n";
  const std::string other = RecordJsonLine(Unit("z", "COM9", false)) + "\n";
  const struct {
    const char* what;
    std::function<void()> change;  // from "a b c"
    bool oldForm;                  // the state file as an older loader kept it
    bool kept;
  } cases[] = {
      {"unchanged and grown", [&] { Write(path, other, true); }, false, true},
      {"replaced in place, same inode, other lines", [&] { Write(path, other + c + other + c); },
       false, false},
      {"replaced in place, lines of the same lengths", [&] { Write(path, b + a + c); }, false,
       false},
      {"cut short", [&] { Write(path, a); }, false, false},
      {"cut and grown past the place again", [&] { Write(path, a + other + other); }, false, false},
      {"a new file by that name",
       [&] {
         Write(path + ".new", c + b + a);
         std::filesystem::rename(path + ".new", path);
       },
       false, false},
      {"an older state file, file unchanged", [] {}, true, true},
      {"an older state file, file cut short", [&] { Write(path, a); }, true, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    Write(path, a + b + c);
    const OutboxRead read = ReadOutbox(path, 0);
    ASSERT_EQ(read.lines.size(), 3u);
    const OutboxLine& sent = read.lines[1];
    OutboxPlace place{sent.end, read.inode, sent.start, sent.hash};
    if (k.oldForm) {
      char text[64];
      std::snprintf(text, sizeof text, "%020llu %020llu\n",
                    static_cast<unsigned long long>(sent.end),
                    static_cast<unsigned long long>(read.inode));
      const std::optional<OutboxPlace> parsed = ParsePlace(text);
      ASSERT_TRUE(parsed);
      place = *parsed;
    }
    k.change();
    const PlaceCheck check = CheckPlace(path, place);
    EXPECT_EQ(check.error, 0) << check.text;
    EXPECT_EQ(check.changed, !k.kept);
    EXPECT_EQ(check.offset, k.kept ? sent.end : 0u);
    EXPECT_EQ(check.inode, Inode(path));
  }
  // A place inside a line, in either form.
  Write(path, a + b + c);
  const OutboxRead read = ReadOutbox(path, 0);
  const uint64_t inside = read.lines[1].start + 5;
  // Also one whose fingerprint is right for the bytes before it: the place
  // must still follow a line end.
  const std::string part = (a + b).substr(read.lines[1].start, inside - read.lines[1].start);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(part.data()), part.size());
  std::string partHash;
  for (unsigned char byte : digest)
    partHash += "0123456789abcdef"[byte >> 4], partHash += "0123456789abcdef"[byte & 15];
  for (const OutboxPlace& place :
       {OutboxPlace{inside, read.inode, inside, ""},
        OutboxPlace{inside, read.inode, read.lines[1].start, read.lines[1].hash},
        OutboxPlace{inside, read.inode, read.lines[1].start, partHash}}) {
    const PlaceCheck check = CheckPlace(path, place);
    EXPECT_TRUE(check.changed);
    EXPECT_EQ(check.offset, 0u);
  }
  EXPECT_FALSE(CheckPlace(path, {}).changed);  // nothing sent yet: nothing to check
  EXPECT_EQ(PlaceChangedText(path),
            path +
                ": the record file changed under the sender's place; sending it again from "
                "the start");
}

TEST(OutboxPlaceText, BothFormsAreReadAndNothingElse) {
  const OutboxPlace place{4096, 77, 3900, std::string(64, 'a')};
  const std::optional<OutboxPlace> again = ParsePlace(PlaceText(place));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->offset, 4096u);
  EXPECT_EQ(again->inode, 77u);
  EXPECT_EQ(again->lineStart, 3900u);
  EXPECT_EQ(again->lineHash, place.lineHash);
  EXPECT_EQ(PlaceText(place).size(), PlaceText({1, 2, 0, ""}).size());  // one fixed width
  const std::optional<OutboxPlace> none = ParsePlace(PlaceText({0, 5, 0, ""}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->lineHash, "");
  const std::optional<OutboxPlace> old = ParsePlace("00000000000000001234 00000000000000000099\n");
  ASSERT_TRUE(old);
  EXPECT_EQ(old->offset, 1234u);
  EXPECT_EQ(old->inode, 99u);
  EXPECT_EQ(old->lineHash, "");
  for (const std::string& bad : std::vector<std::string>{
           "", "\n", "garbage", "-1 5", "v2 ", "v2 1 2 3 xyz", "v2 10 2 3 " + std::string(63, 'a'),
           "v2 10 2 3 " + std::string(64, 'A'), "v2 10 2 12 " + std::string(64, 'a'), "12"})
    EXPECT_FALSE(ParsePlace(bad)) << bad;
}

// The sender's place and the station's sequence file are never written
// through a link someone put in their place; the link's target stays as it was.
TEST_F(OutboxTest, HelperFilesThatAreLinksAreRefused) {
  const std::string path = dir + "/units.jsonl";
  const std::string target = dir + "/precious";
  Write(target, "keep me\n");
  const std::string seq = SeqFilePath(path, "line-1");
  for (const std::string& link : {OutboxStatePath(path), seq, OutboxRefusedPath(path)})
    std::filesystem::create_symlink(target, link);

  OutboxState state(path);
  EXPECT_THAT(state.Lock(), HasSubstr(OutboxStatePath(path) + ": a symbolic link, refused"));
  EXPECT_THAT(state.Save({10, 1, 0, ""}), HasSubstr("not locked"));
  const SeqResult next = NextSeq(seq);
  EXPECT_EQ(next.seq, 0);
  EXPECT_THAT(next.text, HasSubstr(seq + ": a symbolic link, refused"));
  EXPECT_THAT(AppendRefused(path, {"bad line"}), HasSubstr("a symbolic link, refused"));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me\n");
}

TEST_F(OutboxTest, TheStateLockIsWaitedForWithABound) {
  const std::string path = dir + "/units.jsonl";
  OutboxState holder(path);
  ASSERT_EQ(holder.Lock(), "");
  OutboxState second(path);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(second.Lock(200), HasSubstr("another sender"));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
  holder.Unlock();
  EXPECT_EQ(second.Lock(200), "");
}

// The count follows the file as it grows and the place as it moves, CSV
// header left out, and starts again when the file is cut short.
TEST_F(OutboxTest, TheWaitingCountFollowsTheFileAndThePlace) {
  for (const char* name : {"units.jsonl", "units.csv"}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "/" + name;
    for (const char* id : {"a", "b"})
      ASSERT_EQ(AppendRecord(path, Unit(id, "COM1", true)).error, 0);
    OutboxCount count(path);
    EXPECT_EQ(count.Update().count, 2u);
    Write(path, "\n\r\nnot a record\n{\"partial", true);
    EXPECT_EQ(count.Update().count, 3u);  // blank lines are nothing, a half line not yet
    Write(path, "\"}\n", true);
    EXPECT_EQ(count.Update().count, 4u);
    EXPECT_EQ(CountWaiting(path).count, 4u);

    const OutboxRead read = ReadOutbox(path, 0);
    ASSERT_EQ(read.lines.size(), 4u);
    count.Place(read.inode, read.lines[1].end);
    EXPECT_EQ(count.Update().count, 2u);
    count.Place(read.inode, read.lines[3].end);
    EXPECT_EQ(count.Update().count, 0u);
    ASSERT_EQ(AppendRecord(path, Unit("c", "COM1", true)).error, 0);
    EXPECT_EQ(count.Update().count, 1u);

    std::filesystem::resize_file(path, read.lines[0].end);  // cut short: all of it again
    EXPECT_EQ(count.Update().count, 1u);
    std::filesystem::remove(path);
  }
}

// With no server to reach, the sender keeps every line, says how many wait
// and why, and stops when asked even in the middle of its pause.
TEST_F(OutboxTest, SenderWithTheDatabaseAwayKeepsCountAndStops) {
  const std::string path = dir + "/units.jsonl";
  Write(path, RecordJsonLine(Unit("a", "COM1", true)) + "\n");
  OutboxSender sender(path, "host=" + dir + "/no-server dbname=qx4400 connect_timeout=5");
  sender.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!sender.Status().counted && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // counted on its own thread
  EXPECT_EQ(sender.Status().waiting, 1u);
  while (sender.Status().lastError.empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_THAT(sender.Status().lastError, HasSubstr("cannot connect"));
  Write(path, RecordJsonLine(Unit("b", "COM2", true)) + "\n", true);
  sender.Poke();
  while (sender.Status().waiting < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(sender.Status().waiting, 2u);
  sender.Stop();
  EXPECT_EQ(sender.Finish().waiting, 2u);
  EXPECT_EQ(ReadOutbox(path, 0).lines.size(), 2u);
  EXPECT_EQ(WaitingText(2), "2 records waiting for the database");
}

// Within the pause after a failure a new record is counted at once but not
// sent; Send now tries again at once.
TEST_F(OutboxTest, SendNowCutsThePauseAndAPokeOnlyCounts) {
  const std::string path = dir + "/units.jsonl";
  Write(path, RecordJsonLine(Unit("a", "COM1", true)) + "\n");
  OutboxSender sender(path, "host=" + dir + "/no-server dbname=qx4400 connect_timeout=5");
  sender.SetPauses(std::chrono::hours(1), std::chrono::hours(1));
  sender.Start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto waitFor = [&](const auto& done) {
    while (!done(sender.Status()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done(sender.Status());
  };
  ASSERT_TRUE(waitFor([](const SenderStatus& s) { return s.passes == 1; }));
  EXPECT_THAT(sender.Status().lastError, HasSubstr("cannot connect"));
  Write(path, RecordJsonLine(Unit("b", "COM2", true)) + "\n", true);
  sender.Poke();
  EXPECT_TRUE(waitFor([](const SenderStatus& s) { return s.waiting == 2; }));
  EXPECT_EQ(sender.Status().passes, 1u);
  sender.SendNow();
  EXPECT_TRUE(waitFor([](const SenderStatus& s) { return s.passes == 2; }));
  sender.Stop();
}

TEST(ConnInfo, PasswordsAreNeverShownAndNeverTaken) {
  // Only the fields libpq parses out are shown, so no spelling of a password gets through.
  const struct {
    const char* given;
    const char* shown;
  } shown[] = {
      {"postgresql://line:s3cret@db.example/qx4400", "user=line dbname=qx4400 host=db.example"},
      {"postgresql:///qx4400?host=/run/postgresql", "dbname=qx4400 host=/run/postgresql"},
      {"postgresql://db/qx?password=s3cret&sslmode=require", "dbname=qx host=db sslmode=require"},
      {"host=db dbname=qx password='a b\\'s3cret' user=line", "user=line dbname=qx host=db"},
      {"host=h password = s3cret dbname=qx", "dbname=qx host=h"},
      {"host=h password = s3cret bogus=1", "(a connection string libpq cannot read)"},
      {"postgresql://u:s3cret%zz@h/db", "(a connection string libpq cannot read)"},
      {"host=h sslpassword=s3cret application_name='a b'", "host=h application_name='a b'"},
      {"host=h application_name='\x1b]0;x\x07'", "host=h application_name='\\\\x1b]0;x\\\\x07'"},
  };
  for (const auto& c : shown) {
    EXPECT_EQ(RedactedConnInfo(c.given), c.shown) << c.given;
    EXPECT_THAT(CheckConnInfo(c.given), ::testing::Not(HasSubstr("s3cret"))) << c.given;
  }
  EXPECT_EQ(CheckConnInfo("postgresql:///qx4400?host=/run/postgresql"), "");
  EXPECT_EQ(CheckConnInfo("host=db dbname=qx"), "");
  EXPECT_THAT(CheckConnInfo("postgresql://line:s3cret@db/qx"), HasSubstr("~/.pgpass"));
  EXPECT_THAT(CheckConnInfo("host=db password = s3cret"), HasSubstr("PGPASSWORD"));
  EXPECT_THAT(CheckConnInfo("host=db nonsense=1"),
              HasSubstr("is not a connection string: invalid connection option \"nonsense\""));
}

// A connection off this computer needs the server's certificate checked.
TEST(ConnInfo, OnlyLocalOrVerifiedConnectionsAreTrusted) {
  const struct {
    const char* given;
    const char* pghost;   // the environment's default, or none
    const char* sslmode;  // PGSSLMODE, or none
    const char* refused;  // the host the refusal names; "" when trusted
  } cases[] = {
      {"dbname=qx", nullptr, nullptr, ""},  // libpq's default: the Unix socket
      {"host=/run/postgresql", nullptr, nullptr, ""},
      {"host=@abstract", nullptr, nullptr, ""},
      {"host=localhost", nullptr, nullptr, ""},
      {"host=127.0.0.1", nullptr, nullptr, ""},
      {"host=127.200.0.9", nullptr, nullptr, ""},
      {"host=::1", nullptr, nullptr, ""},
      {"postgresql://[::1]:5433/qx", nullptr, nullptr, ""},
      {"postgresql://%2Frun%2Fpostgresql/qx", nullptr, nullptr, ""},
      {"host=db.example hostaddr=127.0.0.1", nullptr, nullptr, ""},  // connects to loopback
      {"host=192.0.2.1", nullptr, nullptr, "192.0.2.1"},
      {"host=128.0.0.1", nullptr, nullptr, "128.0.0.1"},
      {"host=localhost.example", nullptr, nullptr, "localhost.example"},
      {"host=127.0.0.1 hostaddr=192.0.2.1", nullptr, nullptr, "192.0.2.1"},
      {"host=localhost,db.example", nullptr, nullptr, "db.example"},
      {"postgresql://localhost,192.0.2.1:5433/qx", nullptr, nullptr, "192.0.2.1"},
      {"postgresql://line@db.example/qx?sslmode=require", nullptr, nullptr, "db.example"},
      {"host=db.example sslmode=verify-ca", nullptr, nullptr, "db.example"},
      {"host=db.example sslmode=verify-full", nullptr, nullptr, ""},
      {"postgresql://db.example/qx?sslmode=verify-full", nullptr, nullptr, ""},
      {"dbname=qx", "db.example", nullptr, "db.example"},
      {"dbname=qx", "/run/postgresql", nullptr, ""},
      {"host=/tmp", "db.example", nullptr, ""},  // the string's host wins
      {"dbname=qx", "db.example", "verify-full", ""},
      {"host=db.example sslmode=prefer", nullptr, "verify-full", "db.example"},
      {"service=central", nullptr, nullptr, "the service central"},
      {"service=central sslmode=verify-full", nullptr, nullptr, ""},
  };
  const auto set = [](const char* name, const char* value) {
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  };
  for (const auto& c : cases) {
    set("PGHOST", c.pghost);
    set("PGSSLMODE", c.sslmode);
    const std::string refusal = TrustRefusal(c.given);
    if (c.refused[0] == '\0') {
      EXPECT_EQ(refusal, "") << c.given;
      continue;
    }
    EXPECT_THAT(refusal, HasSubstr(std::string("--database reaches ") + c.refused + " "))
        << c.given;
    EXPECT_THAT(refusal, HasSubstr("sslmode=verify-full"));
    EXPECT_THAT(refusal, HasSubstr("README, \"Database security\""));
    EXPECT_THAT(refusal, HasSubstr("--database-insecure"));
    EXPECT_THAT(InsecureWarning(c.given), HasSubstr(c.refused));
  }
  set("PGHOST", nullptr);
  set("PGSSLMODE", nullptr);
}

TEST(DatabaseTimeLimit, TheEnvironmentSetsItWithinReason) {
  const struct {
    const char* given;  // QX4400_DB_TIMEOUT_MS, or none
    long ms;
  } cases[] = {{nullptr, 10'000}, {"250", 250},     {"3600000", 3'600'000}, {"0", 10'000},
               {"-5", 10'000},    {"12ms", 10'000}, {"", 10'000},           {"3600001", 10'000}};
  for (const auto& c : cases) {
    if (c.given != nullptr)
      setenv("QX4400_DB_TIMEOUT_MS", c.given, 1);
    else
      unsetenv("QX4400_DB_TIMEOUT_MS");
    EXPECT_EQ(DatabaseTimeLimit().count(), c.ms) << (c.given ? c.given : "(none)");
  }
  unsetenv("QX4400_DB_TIMEOUT_MS");
}

TEST(SummaryTime, UtcDatesAndTimes) {
  EXPECT_EQ(ParseUtcTime("2026-12-16"), 1797379200.0);
  EXPECT_EQ(ParseUtcTime("2026-12-16T08:30Z"), 1797409800.0);
  EXPECT_EQ(ParseUtcTime("2026-12-16T08:30:15Z"), 1797409815.0);
  for (const char* bad : {"", "yesterday", "2026-12-16T08:30:15", "2026-13-01", "2026-04-31",
                          "2026-12-16T08:30:15+01:00", "2026-12-16 08:30"})
    EXPECT_FALSE(ParseUtcTime(bad)) << bad;
}

// A fixed record file: five units on two ports by two operators over half an
// hour, two failures, one line that is no record.
constexpr const char* kFixedRecords = R"(
{"unit_id":"u1","seq":1,"time":"2026-12-16T08:00:00Z","port":"COM1","result":"pass","reason":"","duration_s":60,"operator":"alice","link":{"adapter":"FTDI FT232R USB UART","latency_timer_ms":1,"turnaround_ms":{"median":1.0,"p99":3.0},"resends":0}}
{"unit_id":"u2","seq":2,"time":"2026-12-16T08:10:00Z","port":"COM1","result":"fail","reason":"No device found.","duration_s":30,"operator":"alice","link":{"adapter":"FTDI FT232R USB UART","latency_timer_ms":1,"turnaround_ms":{"median":2.0,"p99":9.0},"resends":4}}
{"unit_id":"u3","seq":3,"time":"2026-12-16T08:15:00Z","port":"COM2","result":"pass","reason":"","duration_s":60,"operator":"bob","link":{"adapter":null,"latency_timer_ms":null,"turnaround_ms":{"median":0.5,"p99":0.8},"resends":1}}
garbage
{"unit_id":"u4","seq":4,"time":"2026-12-16T08:20:00Z","port":"COM1","result":"pass","reason":"","duration_s":60,"operator":"bob","link":{"adapter":"FTDI FT232R USB UART","latency_timer_ms":1,"turnaround_ms":{"median":4.0,"p99":5.0},"resends":0}}
{"unit_id":"u5","seq":5,"time":"2026-12-16T08:29:00Z","port":"COM2","result":"fail","reason":"No device found.","duration_s":60,"operator":"bob","link":{"adapter":null,"latency_timer_ms":null,"turnaround_ms":{"median":null,"p99":null},"resends":0}}
)";

TEST_F(OutboxTest, SummaryOfAFixedRecordFile) {
  const std::string path = dir + "/fixed.jsonl";
  Write(path, kFixedRecords);
  std::vector<nlohmann::ordered_json> records;
  for (const OutboxLine& line : ReadOutbox(path, 0).lines)
    if (!line.record.is_null()) records.push_back(line.record);
  ASSERT_EQ(records.size(), 5u);

  const json expected = json::parse(R"({
    "units": 5, "passed": 3, "failed": 2, "interrupted": 0, "pass_rate": 0.6,
    "first_pass_yield": null, "final_yield": null, "reworked": 0, "units_per_hour": 10.0,
    "by_reason": {"No device found.": 2},
    "by_port": {"COM1": {"units": 3, "passed": 2, "failed": 1},
                "COM2": {"units": 2, "passed": 1, "failed": 1}},
    "by_operator": {"alice": {"units": 2, "passed": 1, "failed": 1},
                    "bob": {"units": 3, "passed": 2, "failed": 1}},
    "by_station": {"": {"units": 5, "passed": 3, "failed": 2}},
    "link_by_port": {
      "COM1": {"adapter": "FTDI FT232R USB UART", "units": 3,
               "turnaround_ms": {"median": 2.0, "p99": 9.0}, "resends": 4},
      "COM2": {"adapter": null, "units": 2,
               "turnaround_ms": {"median": 0.5, "p99": 0.8}, "resends": 1}}
  })");
  const nlohmann::ordered_json got = SummaryJson(Summarise(records));
  EXPECT_EQ(json(got), expected) << got.dump(2);
  std::vector<std::string> keys;
  for (auto it = got.begin(); it != got.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys,
              ::testing::ElementsAre("units", "passed", "failed", "interrupted", "pass_rate",
                                     "first_pass_yield", "final_yield", "reworked",
                                     "units_per_hour", "by_reason", "by_port", "by_operator",
                                     "by_station", "link_by_port"));

  // From 08:15 on: u3, u4, u5 between 08:15 and 08:30.
  const Summary later = Summarise(records, ParseUtcTime("2026-12-16T08:15Z"));
  EXPECT_EQ(later.units, 3);
  EXPECT_EQ(later.failed, 1);
  EXPECT_DOUBLE_EQ(later.unitsPerHour, 12.0);

  const std::string table = SummaryTable(Summarise(records));
  EXPECT_THAT(table, HasSubstr("units 5, passed 3, failed 2, pass rate 60.0 %, 10.0 units/h"));
  EXPECT_THAT(table, HasSubstr("No device found."));
  EXPECT_THAT(table, HasSubstr("FTDI FT232R USB UART"));
}

// A unit counts once, as the database keeps it: the first record of a
// unit_id wins (in any letter case), the same record without an id twice is
// one unit, and different records without an id are two.
TEST(SummaryUnits, AUnitCountsOnceByTheDatabasesRule) {
  const auto parse = [](const char* text) { return nlohmann::ordered_json::parse(text); };
  const std::vector<nlohmann::ordered_json> records = {
      parse(R"({"unit_id":"6F1C2D3E-4A5B-4C6D-8E7F-0A1B2C3D4E5F","result":"pass","port":"COM1"})"),
      parse(R"({"unit_id":"6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f","result":"fail","port":"COM2"})"),
      parse(R"({"result":"fail","reason":"No device found.","port":"COM1"})"),
      parse(R"({"port":"COM1","result":"fail","reason":"No device found."})"),  // same, keys moved
      parse(R"({"result":"fail","reason":"Timeout","port":"COM1"})"),
      parse(R"({"unit_id":"","result":"pass","port":"COM3"})"),  // an empty id is none
  };
  const Summary summary = Summarise(records);
  EXPECT_EQ(summary.units, 4);
  EXPECT_EQ(summary.passed, 2);
  EXPECT_EQ(summary.byPort.count("COM2"), 0u);  // the repeat lost
  EXPECT_EQ(summary.byReason.at("No device found."), 1);
}

// Text from a record file reaches the terminal through TerminalText: no C0
// or C1 control, as UTF-8 or as a raw byte, gets through the table.
TEST(SummaryUnits, TheTableShowsRecordTextNeverObeysIt) {
  nlohmann::ordered_json record = {{"unit_id", "u1"},
                                   {"result", "fail"},
                                   {"port", "COM1\x1b]0;owned\x07"},
                                   {"operator",
                                    "eve\xc2\x9b"
                                    "2J"},
                                   {"reason", std::string("bad\x9b") + "31m"}};
  const std::string table = SummaryTable(Summarise({record}));
  EXPECT_THAT(table, HasSubstr("COM1\\x1b]0;owned\\x07"));
  EXPECT_THAT(table, HasSubstr("eve\\x9b2J"));
  EXPECT_THAT(table, HasSubstr("bad\xEF\xBF\xBD"
                               "31m"));
  for (const char c : table) {
    const unsigned char u = static_cast<unsigned char>(c);
    EXPECT_TRUE(u >= 0x20 || u == '\n') << int(u);
  }
  EXPECT_EQ(table.find("\xc2\x9b"), std::string::npos);
}

}  // namespace
