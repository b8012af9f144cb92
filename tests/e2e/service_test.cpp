// qx4400-cli station as a systemd service: the config file and its
// refusals, sd_notify (readiness, status, the watchdog from the station's
// loop, stopping), the journal's fields, /metrics, and the unit file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "E2eSupport.h"
#include "HttpClient.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace e2e;
using namespace std::chrono_literals;

constexpr int kStationMs = 90'000;
constexpr int kUnitMs = 60'000;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A datagram socket of the test that keeps every message with its arrival.
class DatagramSink {
 public:
  explicit DatagramSink(const std::string& path) : m_path(path) {
    m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    timeval limit{0, 100'000};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    m_thread = std::thread([this] {
      std::vector<char> buffer(1 << 16);
      while (!m_stop) {
        const ssize_t n = recv(m_fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) continue;
        std::lock_guard lock(m_mutex);
        m_messages.push_back({Clock::now(), std::string(buffer.data(), static_cast<size_t>(n))});
      }
    });
  }
  ~DatagramSink() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
    unlink(m_path.c_str());
  }
  bool Ok() const { return m_ok; }

  struct Message {
    Clock::time_point at;
    std::string text;
  };
  std::vector<Message> Messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
  }
  // Waits until a message after the first `after` holds `text`.
  bool WaitFor(const std::string& text, int timeoutMs, size_t after = 0) const {
    const auto deadline = Deadline(timeoutMs);
    while (Clock::now() < deadline) {
      const std::vector<Message> messages = Messages();
      for (size_t i = after; i < messages.size(); ++i)
        if (messages[i].text.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::string m_path;
  int m_fd = -1;
  bool m_ok = false;
  std::atomic<bool> m_stop{false};
  mutable std::mutex m_mutex;
  std::vector<Message> m_messages;
  std::thread m_thread;
};

// The journal's native datagrams: KEY=value lines.
std::map<std::string, std::string> JournalFields(const std::string& datagram) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : TextLines(datagram)) {
    const auto equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return fields;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch.Ok()); }

  // Units on COM1 one after another: `runs` that pass, and the second unit
  // fails besides.
  void StartUnits(int runs) {
    const std::vector<std::string> args{"--link",
                                        scratch.PortLink("COM1"),
                                        "--finish-ms",
                                        "100",
                                        "--replug-after-run",
                                        "300",
                                        "--runs",
                                        std::to_string(runs),
                                        "--fault",
                                        "refuse-identity-after-page=3",
                                        "--fault-units",
                                        "2"};
    ASSERT_EQ(sim.Start(kSimPath, args, scratch.NewPath("sim")), 0);
    ASSERT_TRUE(sim.WaitForOutput("\n", kSimStartMs, false)) << sim.Err();
  }

  // Waits until standard output holds `count` unit lines.
  bool WaitForUnits(CChild& child, int count) {
    const auto deadline = Deadline(kUnitMs);
    while (Clock::now() < deadline) {
      const std::string out = child.Out();
      if (static_cast<int>(CountOf(out, "COM1: PASS") + CountOf(out, "COM1: FAIL")) >= count)
        return true;
      if (child.Exited()) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  CScratch scratch;
  CChild sim;
  CChild station;
};

// The file's refusals name their line and end with exit 2; a value from the
// file that the command line overrides is never read.
TEST_F(ServiceTest, ConfigRefusalsNameTheirLine) {
  struct Case {
    const char* text;
    const char* said;  // after "FILE:"
  };
  const Case cases[] = {
      {"record = \"u.csv\"\nprot = COM1\n", "2: unknown key \"prot\""},
      {"# a comment\nrecord = \"u.csv\"\n\ncount = 0\n", "4: --count: enter a number of units"},
      {"target = \"everything\"\nrecord = \"u.csv\"\n", "1: --target: "},
      {"record = \"u.csv\"\nquiet = maybe\n", "2: "},
      {"record = \"u.csv\"\njunk\n", "2: not a line of key = value: \"junk\""},
      {"[station]\nrecord = \"u.csv\"\n", "1: not a line of key = value"},
      {"record = \"u.csv\"\nrecord = \"v.csv\"\n", "2: \"record\" is also set on line 1"},
      {"record = \"u.csv\"\nconfig = \"other.conf\"\n", "2: unknown key \"config\""},
      {"record =\n", "1: \"record\" has no value"},
      {"record = \"u.csv\"\nmetrics = \"127.0.0.1:9464\"\nport = [\"COM1\",\n  "
       "\"COM2\"]\nqery-first = true\n",
       "5: unknown key \"qery-first\""},
  };
  for (const Case& c : cases) {
    const std::string path = scratch.NewPath("station") + ".conf";
    WriteText(path, c.text);
    const ChildResult run = RunCli(scratch, {"station", "--config", path});
    EXPECT_EQ(run.exitCode, 2) << c.text << run.err;
    EXPECT_THAT(run.err, HasSubstr("error: " + path + ":" + c.said)) << c.text;
  }

  // A file that is not there is refused too.
  const ChildResult missing =
      RunCli(scratch, {"station", "--config", scratch.Path() + "/none.conf"});
  EXPECT_EQ(missing.exitCode, 2) << missing.err;
  EXPECT_THAT(missing.err, HasSubstr("none.conf")) << missing.err;
  // A bad value on the command line is the command line's, not the file's.
  const std::string path = scratch.NewPath("station") + ".conf";
  WriteText(path, "record = \"u.csv\"\ncount = 2\n");
  const ChildResult own = RunCli(scratch, {"station", "--config", path, "--count", "0"});
  EXPECT_EQ(own.exitCode, 2) << own.err;
  EXPECT_THAT(own.err, Not(HasSubstr(path + ":"))) << own.err;
  EXPECT_THAT(own.err, HasSubstr("--count")) << own.err;
}

// Every option from the file, those on the command line instead: the file's
// record folder does not exist and its target is refused, so the run can
// only pass with the command line's.
TEST_F(ServiceTest, CommandLineOverridesTheConfig) {
  StartUnits(1);
  const std::string config = scratch.Path() + "/station.conf";
  WriteText(config,
            "port = [\"COM1\"]\nrecord = \"/nonexistent/units.csv\"\ncount = 1\n"
            "target = \"dsp\"\nquiet = true\n");
  const std::string record = scratch.Path() + "/units.csv";
  const ChildResult run =
      RunCli(scratch, {"station", "--config", config, "--record", record}, kStationMs);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(TextLines(ReadText(record)).size(), 2u) << ReadText(record);  // header, one unit
  EXPECT_THAT(run.err, Not(HasSubstr("unit connected"))) << run.err;      // quiet, from the file
}

// READY=1 once armed, STATUS= after each unit, WATCHDOG=1 from the loop's
// own timer (none while the process is stopped), STOPPING=1 on SIGTERM.
TEST_F(ServiceTest, NotifiesSystemd) {
  StartUnits(2);
  DatagramSink notify(scratch.Path() + "/notify");
  ASSERT_TRUE(notify.Ok());
  constexpr int kWatchdogUs = 1'500'000;
  setenv("NOTIFY_SOCKET", (scratch.Path() + "/notify").c_str(), 1);
  setenv("WATCHDOG_USEC", std::to_string(kWatchdogUs).c_str(), 1);
  station.Start(
      kCliPath,
      {"station", "--port", "COM1", "--record", scratch.Path() + "/u.jsonl", "--target", "dsp"},
      scratch.NewPath("station"));
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");

  ASSERT_TRUE(notify.WaitFor("STATUS=passed 1, failed 1", kUnitMs)) << station.Err();
  // Long enough for several watchdog periods.
  std::this_thread::sleep_for(std::chrono::microseconds(2 * kWatchdogUs));
  std::vector<DatagramSink::Message> messages = notify.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages.front().text, HasSubstr("READY=1"));
  std::vector<std::string> statuses;
  std::vector<Clock::time_point> pings;
  for (const auto& m : messages) {
    if (m.text.find("STATUS=") != std::string::npos)
      statuses.push_back(m.text.substr(m.text.find("STATUS=") + 7));
    if (m.text == "WATCHDOG=1") pings.push_back(m.at);
  }
  // One after each unit: the first passed, the second failed.
  const auto first = std::find(statuses.begin(), statuses.end(), "passed 1, failed 0");
  EXPECT_NE(first, statuses.end()) << ::testing::PrintToString(statuses);
  EXPECT_NE(std::find(first, statuses.end(), "passed 1, failed 1"), statuses.end())
      << ::testing::PrintToString(statuses);
  // At least two pings in every watchdog period since the first.
  ASSERT_GE(pings.size(), 2u);
  const auto span = pings.back() - pings.front();
  const auto periods = std::chrono::duration<double>(span).count() / (kWatchdogUs / 1e6);
  EXPECT_GE(static_cast<double>(pings.size() - 1), 2 * periods - 1) << pings.size();

  // A stalled loop sends nothing.
  ASSERT_EQ(station.Signal(SIGSTOP), 0);
  // What was on its way has arrived once a third of a period brings nothing.
  size_t before = notify.Messages().size();
  for (size_t seen = SIZE_MAX; seen != before;) {
    seen = before;
    std::this_thread::sleep_for(std::chrono::microseconds(kWatchdogUs / 3));
    before = notify.Messages().size();
  }
  std::this_thread::sleep_for(std::chrono::microseconds(kWatchdogUs));
  EXPECT_EQ(notify.Messages().size(), before);
  ASSERT_EQ(station.Signal(SIGCONT), 0);
  EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", kWatchdogUs / 1000 * 2, before));

  const size_t beforeStop = notify.Messages().size();
  ASSERT_EQ(station.Signal(SIGTERM), 0);
  EXPECT_TRUE(notify.WaitFor("STOPPING=1", kStationMs, beforeStop));
  station.Signal(SIGTERM);  // a second one ends at once, whatever is in progress
  station.Wait(kStationMs);
}

// Without NOTIFY_SOCKET nothing changes: no service words anywhere.
TEST_F(ServiceTest, OutsideSystemdTheOutputIsAsBefore) {
  StartUnits(1);
  const ChildResult run = RunCli(scratch,
                                 {"station", "--port", "COM1", "--record",
                                  scratch.Path() + "/u.jsonl", "--count", "1", "--target", "dsp"},
                                 kStationMs);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("COM1: PASS")) << run.out;
  for (const char* word : {"READY=", "WATCHDOG=", "STATUS=", "QX4400_"})
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(word)));
}

// Under the journal's stream each unit's line goes to the journal with its
// fields. sd_journal_send writes to /run/systemd/journal/socket: the station
// runs in a mount namespace where the test's folder is /run/systemd.
TEST_F(ServiceTest, UnitLinesGoToTheJournalWithTheirFields) {
  if (std::system("unshare -m true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "unshare -m cannot run here (needs root): the journal test is skipped";
  StartUnits(2);
  const std::string run = scratch.Path() + "/run";
  std::filesystem::create_directories(run + "/journal");
  DatagramSink journal(run + "/journal/socket");
  ASSERT_TRUE(journal.Ok());

  const std::string serials = scratch.Path() + "/serials.txt";
  WriteText(serials, "SN-0001\nSN-0002\n");
  // The stream systemd would have given the service: its standard output.
  const std::string stem = scratch.NewPath("journal-station");
  WriteText(stem + ".out", "");
  struct stat st {};
  ASSERT_EQ(stat((stem + ".out").c_str(), &st), 0);
  setenv("JOURNAL_STREAM", (std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)).c_str(),
         1);
  station.Start("/usr/bin/unshare",
                {"-m", "sh", "-c", "mount --bind \"$0\" /run/systemd && exec \"$@\"", run, kCliPath,
                 "station", "--port", "COM1", "--record", scratch.Path() + "/u.jsonl", "--target",
                 "dsp", "--count", "2", "--serials-from", serials},
                stem);
  unsetenv("JOURNAL_STREAM");
  const ChildResult ended = station.Wait(kStationMs);
  EXPECT_EQ(ended.exitCode, 1) << ended.err;  // one of the two failed

  std::vector<std::map<std::string, std::string>> units;
  for (const auto& m : journal.Messages()) {
    auto fields = JournalFields(m.text);
    if (fields.count("QX4400_RESULT") != 0) units.push_back(fields);
  }
  ASSERT_EQ(units.size(), 2u) << ended.err;
  const std::vector<std::string> records = TextLines(ReadText(scratch.Path() + "/u.jsonl"));
  ASSERT_EQ(records.size(), 2u);
  const char* results[] = {"pass", "fail"};
  const char* priorities[] = {"6", "4"};  // info; a failure is a warning
  for (size_t i = 0; i < 2; ++i) {
    const nlohmann::json record = nlohmann::json::parse(records[i]);
    EXPECT_EQ(units[i]["QX4400_RESULT"], results[i]);
    EXPECT_EQ(units[i]["PRIORITY"], priorities[i]);
    EXPECT_EQ(units[i]["QX4400_PORT"], "COM1");
    EXPECT_EQ(units[i]["QX4400_UNIT_ID"], record.value("unit_id", "?"));
    EXPECT_EQ(units[i]["QX4400_SERIAL"], i == 0 ? "SN-0001" : "SN-0002");
    EXPECT_EQ(units[i].count("QX4400_JOB"), 0u);  // no job
    EXPECT_THAT(units[i]["MESSAGE"], HasSubstr(i == 0 ? "COM1: PASS" : "COM1: FAIL"));
  }
  // The lines went to the journal, not twice into the stream.
  EXPECT_THAT(ended.out, Not(HasSubstr("COM1: PASS"))) << ended.out;
}

// /metrics after units that passed and failed: Prometheus' own checker takes
// it, the counts are the station's, and no unit has a series of its own.
TEST_F(ServiceTest, MetricsCountTheUnits) {
  StartUnits(3);
  const uint16_t port = FreeLoopbackPort();
  station.Start(kCliPath,
                {"station", "--port", "COM1", "--record", scratch.Path() + "/u.jsonl", "--target",
                 "dsp", "--metrics", "127.0.0.1:" + std::to_string(port)},
                scratch.NewPath("station"));
  ASSERT_TRUE(WaitForUnits(station, 3)) << station.Out() << station.Err();
  const HttpReply reply = HttpGet(port, "/metrics");
  station.Signal(SIGTERM);
  station.Wait(kStationMs);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(reply.Header("content-type"), HasSubstr("text/plain; version=0.0.4"));

  const std::string& text = reply.body;
  const std::vector<std::pair<std::string, std::string>> expected{
      {"qx4400_units_total{result=\"pass\"}", "2"},
      {"qx4400_units_total{result=\"fail\"}", "1"},
      {"qx4400_unit_duration_seconds_count", "3"},
      {"qx4400_unit_duration_seconds_bucket{le=\"+Inf\"}", "3"},
      {"qx4400_records_waiting", "0"},
  };
  for (const auto& [series, value] : expected)
    EXPECT_THAT(text, HasSubstr("\n" + series + " " + value + "\n")) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("\nqx4400_ports\\{state=\"(waiting|passed|"
                                                 "programming|absent)\"\\} 1\n")))
      << text;
  EXPECT_TRUE(std::regex_search(
      text, std::regex("\nqx4400_build_info\\{version=\"[0-9.]+\",firmware=\"built-in\"\\} 1\n")))
      << text;
  const std::vector<std::string> records = TextLines(ReadText(scratch.Path() + "/u.jsonl"));
  for (const std::string& line : records)
    EXPECT_THAT(text, Not(HasSubstr(nlohmann::json::parse(line).value("unit_id", "?"))));

  if (std::system("command -v promtool >/dev/null") != 0)
    GTEST_SKIP() << "promtool is not installed (scripts/install-deps installs prometheus)";
  const std::string file = scratch.Path() + "/metrics.txt";
  WriteText(file, text);
  const std::string lint = scratch.Path() + "/promtool.txt";
  const int status =
      std::system(("promtool check metrics <'" + file + "' >'" + lint + "' 2>&1").c_str());
  EXPECT_EQ(status, 0) << ReadText(lint) << text;
}

// The unit file as shipped passes systemd's own check (with ExecStart at the
// built program), and stops later than the station's drain.
TEST(ServiceUnit, VerifiesAndOutlastsTheDrain) {
  const std::string unit = ReadText(QX_UNIT_FILE);
  ASSERT_FALSE(unit.empty());
  std::smatch match;
  ASSERT_TRUE(std::regex_search(unit, match, std::regex("\nTimeoutStopSec=([0-9]+)\n")));
  EXPECT_GT(std::stoi(match[1]), 60);  // the station's default --drain-s
  for (const char* line :
       {"Type=notify", "WatchdogSec=30", "Restart=on-failure", "StateDirectory=qx4400-loader",
        "DevicePolicy=closed", "ProtectSystem=strict", "NoNewPrivileges=yes"})
    EXPECT_THAT(unit, HasSubstr(std::string("\n") + line + "\n"));

  if (std::system("systemd-analyze --version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "systemd-analyze cannot run here";
  CScratch scratch;
  const std::string copy = scratch.Path() + "/qx4400-station.service";
  WriteText(copy, std::regex_replace(unit, std::regex("/usr/bin/qx4400-cli"), kCliPath));
  const std::string out = scratch.Path() + "/verify.txt";
  const int status =
      std::system(("systemd-analyze verify --man=no '" + copy + "' >'" + out + "' 2>&1").c_str());
  EXPECT_EQ(status, 0) << ReadText(out);
  EXPECT_EQ(ReadText(out), "");
}

// The config as shipped is one the station takes.
TEST_F(ServiceTest, ShippedConfigIsValid) {
  // --help after the file: everything parsed and checked, nothing run.
  const ChildResult run = RunCli(scratch, {"station", "--config", QX_STATION_CONF, "--help"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
}

}  // namespace

namespace {

// The doctor's service check: each finding said, each failure with its fix.
TEST_F(ServiceTest, DoctorChecksTheServiceSetUp) {
  StartUnits(1);  // COM1: a pseudo-terminal, in a tty class the unit allows
  ASSERT_EQ(symlink("/dev/null", scratch.PortLink("COM2").c_str()), 0);  // not a tty
  const std::string state = scratch.Path() + "/state";
  std::filesystem::create_directories(state);
  const std::string config = scratch.Path() + "/station.conf";
  WriteText(config, "port = [\"COM1\", \"COM2\"]\nrecord = \"/var/tmp/units.jsonl\"\n");

  const ChildResult run = RunCli(
      scratch, {"doctor", "--service", "--config", config, "--state-dir", state, "--user", "root"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  struct Expected {
    const char* line;
    const char* fix;  // "" for a finding that passes
  };
  const Expected expected[] = {
      {"ok   user: the service's user root exists", ""},
      {"ok   config valid: the station takes ", ""},
      {"ok   state folder: ", ""},
      {"ok   device COM1: ", ""},
      {"FAIL device COM2: ", "fix: add DeviceAllow=char-"},
      {"FAIL record: the record /var/tmp/units.jsonl is outside ", "fix: record = \""},
  };
  const std::vector<std::string> lines = TextLines(run.out);
  for (const Expected& e : expected) {
    const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.rfind(e.line, 0) == 0;
    });
    ASSERT_NE(at, lines.end()) << e.line << "\n" << run.out;
    if (*e.fix != '\0') {
      ASSERT_NE(at + 1, lines.end());
      EXPECT_THAT(at[1], HasSubstr(e.fix)) << run.out;
    }
  }

  // A config the station refuses is a finding with its line.
  WriteText(config, "record = \"" + state + "/units.jsonl\"\nprot = COM1\n");
  const ChildResult refused = RunCli(
      scratch, {"doctor", "--service", "--config", config, "--state-dir", state, "--user", "root"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_THAT(refused.out,
              HasSubstr("FAIL config valid: " + config + ":2: unknown key \"prot\"\n     fix: "))
      << refused.out;
}

}  // namespace
