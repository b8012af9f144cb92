// qx4400-sim as a program: hand-made host frames written to its
// pseudo-terminal, its answers read back, its dumps, summary and exit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SimHost.h"

using namespace simhost;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// Generous: waits end as soon as the awaited thing happens.
constexpr int WAIT_MS = 10000;

class SimProcess {
 public:
  ~SimProcess() {
    if (m_pid > 0) Stop();
    if (m_out >= 0) close(m_out);
  }

  // Starts the program and reads the slave's path from its first line.
  bool Start(const std::vector<std::string>& args) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    std::vector<std::string> all{QX4400_SIM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int spawned =
        posix_spawn(&m_pid, QX4400_SIM_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    m_out = pipeFds[0];
    if (spawned != 0) {
      m_pid = -1;
      return false;
    }
    path = NextLine().value_or("");
    return !path.empty();
  }

  // The next line of its standard output.
  std::optional<std::string> NextLine() {
    std::string line;
    char c;
    while (Readable(m_out, WAIT_MS) && read(m_out, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }

  // Exit status once the program ends by itself, -1 when it does not.
  int Wait(int timeoutMs = WAIT_MS) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

  int Stop(int signal = SIGTERM) {
    kill(m_pid, signal);
    const int status = Wait();
    if (status < 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
    return status;
  }

  static bool Readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
  }

  std::string path;

 private:
  pid_t m_pid = -1;
  int m_out = -1;
};

// The loader's end of the line, raw, as the serial port opens it.
class HostLine {
 public:
  ~HostLine() {
    if (m_fd >= 0) close(m_fd);
  }

  bool Open(const std::string& path) {
    m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (m_fd < 0 || tcgetattr(m_fd, &tio) != 0) return false;
    cfmakeraw(&tio);
    return tcsetattr(m_fd, TCSANOW, &tio) == 0 && tcflush(m_fd, TCIOFLUSH) == 0;
  }

  void Write(const Bytes& bytes) {
    ASSERT_EQ(write(m_fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // The next frame from the device; nothing when the line stays silent or hangs up.
  std::optional<DeviceFrame> Next(int timeoutMs = WAIT_MS) {
    while (m_frames.empty()) {
      if (!SimProcess::Readable(m_fd, timeoutMs)) return std::nullopt;
      uint8_t buffer[512];
      const ssize_t count = read(m_fd, buffer, sizeof buffer);
      if (count <= 0) {
        hungUp = count == 0 || errno == EIO;
        if (hungUp || errno != EAGAIN) return std::nullopt;
        continue;
      }
      for (DeviceFrame& frame : m_reader.Feed(buffer, static_cast<size_t>(count))) {
        m_frames.push_back(std::move(frame));
      }
    }
    DeviceFrame frame = std::move(m_frames.front());
    m_frames.pop_front();
    return frame;
  }

  bool hungUp = false;

 private:
  int m_fd = -1;
  FrameReader m_reader;
  std::deque<DeviceFrame> m_frames;
};

// Plays one stage against the program; false when the device stopped answering.
bool RunStage(HostLine& line, HostScript& host, int stage) {
  line.Write(host.Start(stage));
  while (!host.Done()) {
    const std::optional<DeviceFrame> frame = line.Next();
    if (!frame) return false;
    const Bytes reply = host.OnFrame(*frame);
    if (!reply.empty()) line.Write(reply);
  }
  return true;
}

std::vector<PageRef> InOrder(uint16_t endPage) {
  std::vector<PageRef> refs;
  for (uint16_t page = 0; page < endPage; ++page) refs.insert(refs.end(), {{page, 0}, {page, 1}});
  refs.push_back({endPage, 0});
  return refs;
}

Bytes ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Waits for a file the program writes (it renames it into place when complete).
bool AppearsSoon(const fs::path& path) {
  for (int i = 0; i < WAIT_MS / 5 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return fs::exists(path);
}

class SimPtyTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qx4400-sim-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
};

struct IdentityCase {
  int generation;
  int address;
  std::string identity;
};

class SimPtyIdentityTest : public SimPtyTest, public testing::WithParamInterface<IdentityCase> {};

TEST_P(SimPtyIdentityTest, SearchGetsTheModeReplyOfTheGenerationAndAddress) {
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--generation", std::to_string(GetParam().generation), "--address",
                         std::to_string(GetParam().address)}));
  EXPECT_EQ(sim.path.rfind("/dev/pts/", 0), 0u) << sim.path;
  HostLine line;
  ASSERT_TRUE(line.Open(sim.path));
  // The search to address 1 as the loader sends it, byte for byte.
  line.Write({0x3A, 0x30, 0x31, 0x46, 0x38, 0x35, 0x30, 0x34, 0x34, 0x3B, 0xC0, 0x01, 0xF8, 0x50,
              0x01, 0x00, 0x01, 0x4B, 0xC1});
  const std::optional<DeviceFrame> reply = line.Next();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->Is(0x02));
  EXPECT_EQ(reply->content[0], 0xF8);
  EXPECT_EQ(reply->content[1], GetParam().address);
  Bytes payload(GetParam().identity.begin(), GetParam().identity.end());
  payload.insert(payload.begin(), 0x02);
  payload.push_back(0x00);
  EXPECT_EQ(Bytes(reply->content.begin() + 5, reply->content.end()), payload);
}

INSTANTIATE_TEST_SUITE_P(Generations, SimPtyIdentityTest,
                         testing::Values(IdentityCase{1, 1, "ATMega32  VANTO"},
                                         IdentityCase{2, 0x22, "ATMega32 VANTO2"}));

TEST_F(SimPtyTest, AtmegaStageLeavesTheDumpEqualToWhatWasSent) {
  const fs::path link = dir / "ports" / "COM1";
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--link", link.string(), "--dump", dir.string()}));
  EXPECT_EQ(fs::read_symlink(link), sim.path);
  HostLine line;
  ASSERT_TRUE(line.Open(link.string()));

  const Bytes image = TestImage(0x7000, 5);
  HostScript host(1, image, 256);  // the whole 32 KiB flash
  ASSERT_TRUE(RunStage(line, host, 0));
  EXPECT_EQ(host.requests, InOrder(256));

  ASSERT_TRUE(AppearsSoon(dir / "atmega.bin"));
  Bytes expected = image;
  expected.resize(0x8000, 0xFF);
  EXPECT_EQ(ReadFile(dir / "atmega.bin"), expected);

  EXPECT_EQ(sim.Stop(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  const auto summary = nlohmann::json::parse(ReadFile(dir / "summary.json"));
  EXPECT_EQ(summary["frames"]["search"], 1);
  EXPECT_EQ(summary["frames"]["ack"], 1);
  EXPECT_EQ(summary["frames"]["pageData"], 512);
  EXPECT_EQ(summary["frames"]["endMarker"], 1);
  EXPECT_EQ(summary["halfPagesWritten"]["atmega"], 512);
  EXPECT_EQ(summary["stagesCompleted"]["atmega"], 1);
  EXPECT_EQ(summary["turnaroundMs"]["count"], 513);
  EXPECT_GE(summary["wireBytes"]["atmega"]["in"].get<int>(), 513 * 76);  // escapes add bytes
}

TEST_F(SimPtyTest, DspStageEndsWithTheStatusReportAndTheRunEndsTheProgram) {
  const fs::path link = dir / "COM7";
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--runs", "1", "--finish-ms", "0", "--link", link.string()}));
  HostLine line;
  ASSERT_TRUE(line.Open(link.string()));
  const Bytes image = TestImage(4 * 128, 6);
  HostScript host(1, image, 4);
  ASSERT_TRUE(RunStage(line, host, 1));

  // Data bytes 01 05 07 02 04 63 0C 1C 2A: versions 1.5.7 and 2.4.c,
  // voltage 3100, tuning 42.
  const std::optional<DeviceFrame> report = line.Next();
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->ascii && report->good);
  EXPECT_EQ(report->text.substr(0, 25), ":F8010D0105070204630C1C2A");
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

struct StatusCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<uint8_t> destinations;  // status requests sent in turn
  uint8_t source;
  uint8_t type;
  Bytes data;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class SimPtyStatusTest : public SimPtyTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(SimPtyStatusTest, StatusRequestGetsTheConfiguredReport) {
  SimProcess sim;
  ASSERT_TRUE(sim.Start(GetParam().args));
  HostLine line;
  ASSERT_TRUE(line.Open(sim.path));
  for (uint8_t destination : GetParam().destinations) line.Write(StatusRequest(destination));
  const std::optional<DeviceFrame> report = line.Next();
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->ascii && report->good) << report->text;
  EXPECT_EQ(report->text[1], 'F');  // a single colon
  const Bytes head{0xF8, GetParam().source, GetParam().type};
  EXPECT_EQ(Bytes(report->content.begin(), report->content.begin() + 3), head);
  EXPECT_EQ(Bytes(report->content.begin() + 3, report->content.end()), GetParam().data);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, SimPtyStatusTest,
    testing::Values(
        StatusCase{"configured",
                   {"--voltage", "1234", "--tuning", "7", "--versions", "3.4.5,6.7.x"},
                   {1},
                   1,
                   0x0D,
                   {3, 4, 5, 6, 7, 'x', 0x04, 0xD2, 7}},
        StatusCase{"generation_2",
                   {"--generation", "2"},
                   {1},
                   1,
                   0x0D,
                   {2, 0, 1, 2, 0, '5', 0x0C, 0x1C, 42}},
        StatusCase{"io", {"--io", "0x31"}, {1}, 1, 0x0B, {0x31}},
        // The request to another address is not answered: the first answer is the second's.
        StatusCase{"strict_address",
                   {"--strict-address", "--address", "5"},
                   {1, 5},
                   5,
                   0x0D,
                   {1, 5, 7, 2, 4, 'c', 0x0C, 0x1C, 42}}),
    [](const auto& info) { return std::string(info.param.name); });

// A station's view: each unit is a new line under the same port link. The
// first unit refuses its identity at the programming-mode message, the
// second and third are programmed; a refused run and a complete one both
// end with an unplug, the last of --runs with the program's exit.
TEST_F(SimPtyTest, ReplugAfterRunPlugsANewLineUnderTheLinkAfterEveryRun) {
  const fs::path link = dir / "ports" / "COM4";
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--link", link.string(), "--dump", dir.string(), "--replug-after-run",
                         "100", "--runs", "2", "--finish-ms", "0", "--fault",
                         "refuse-identity-at-handshake", "--fault-units", "1"}));
  const Bytes image = TestImage(4 * 128, 8);
  std::string path = sim.path;
  for (int unit = 1; unit <= 3; ++unit) {
    SCOPED_TRACE("unit " + std::to_string(unit));
    if (unit > 1) {  // the link is in place by the time the path is printed
      const std::optional<std::string> next = sim.NextLine();
      ASSERT_TRUE(next);
      path = *next;
    }
    EXPECT_EQ(fs::read_symlink(link), path);
    HostLine line;
    ASSERT_TRUE(line.Open(link.string()));
    HostScript host(1, image, 4);
    if (unit == 1) {
      EXPECT_FALSE(RunStage(line, host, 1));
      EXPECT_EQ(host.identity, "UNKNOWN DEVICE");
      EXPECT_TRUE(host.requests.empty());
    } else {
      ASSERT_TRUE(RunStage(line, host, 1));
      EXPECT_EQ(host.identity, "ATMega32  VANTO");
      const std::optional<DeviceFrame> report = line.Next();
      ASSERT_TRUE(report);
      EXPECT_TRUE(report->ascii && report->good);
      if (unit == 3) break;
      EXPECT_FALSE(line.Next());
    }
    EXPECT_TRUE(line.hungUp);
  }
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  const auto summary = nlohmann::json::parse(ReadFile(dir / "summary.json"));
  EXPECT_EQ(summary["units"]["arrived"], 3);
  EXPECT_EQ(summary["units"]["left"], 2);
  EXPECT_EQ(summary["runs"], 2);
  EXPECT_EQ(summary["faults"]["refusals"], 1);
  EXPECT_EQ(summary["stagesCompleted"]["dsp"], 2);
}

TEST_F(SimPtyTest, AppearAfterMakesTheLinkLater) {
  const fs::path link = dir / "COM5";
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--link", link.string(), "--appear-after", "1000"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));  // the path is printed at once
  ASSERT_TRUE(AppearsSoon(link));
  EXPECT_EQ(fs::read_symlink(link), sim.path);
  HostLine line;
  ASSERT_TRUE(line.Open(link.string()));
  line.Write(Search(1));
  const std::optional<DeviceFrame> reply = line.Next();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->Is(0x02));
}

// A fixture on one line: searches go unanswered until a unit arrives; the
// unit is programmed, stays a while and goes; the next one (told apart by
// its identity) arrives after the absence.
TEST_F(SimPtyTest, FixtureAnswersOnlyWhileAUnitIsPresent) {
  SimProcess sim;
  ASSERT_TRUE(
      sim.Start({"--absent-ms", "500", "--present-ms", "100", "--finish-ms", "0", "--runs", "2",
                 "--dump", dir.string(), "--fault", "identity=UNIT TWO", "--fault-units", "2"}));
  HostLine line;
  ASSERT_TRUE(line.Open(sim.path));
  const Bytes image = TestImage(4 * 128, 9);
  for (const std::string identity : {"ATMega32  VANTO", "UNIT TWO"}) {
    SCOPED_TRACE(identity);
    // Search every 100 ms until this unit answers.
    int searches = 0;
    for (bool found = false; !found && searches < WAIT_MS / 100; ++searches) {
      const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
      line.Write(Search(1));
      const std::optional<DeviceFrame> reply = line.Next(100);
      found = reply && reply->Is(0x02) &&
              std::string(reply->content.begin() + 6, reply->content.end() - 1) == identity;
      if (!found) std::this_thread::sleep_until(next);
    }
    EXPECT_GT(searches, 1);
    HostScript host(1, image, 4);
    ASSERT_TRUE(RunStage(line, host, 1));
    EXPECT_EQ(host.identity, identity);
    const std::optional<DeviceFrame> report = line.Next();
    ASSERT_TRUE(report);
    EXPECT_TRUE(report->ascii);
  }
  EXPECT_EQ(sim.Wait(), 0);
  const auto summary = nlohmann::json::parse(ReadFile(dir / "summary.json"));
  EXPECT_EQ(summary["units"]["arrived"], 2);
  EXPECT_EQ(summary["units"]["left"], 1);
  EXPECT_EQ(summary["runs"], 2);
  EXPECT_GE(summary["ignored"]["whileAbsent"].get<int>(), 2);  // in each absence
}

TEST_F(SimPtyTest, HangupFaultClosesTheLineAndEndsTheProgram) {
  SimProcess sim;
  ASSERT_TRUE(sim.Start({"--fault", "hangup-after-page=0", "--dump", dir.string()}));
  HostLine line;
  ASSERT_TRUE(line.Open(sim.path));
  const Bytes image = TestImage(8 * 128, 7);
  HostScript host(1, image, 8);
  EXPECT_FALSE(RunStage(line, host, 0));
  EXPECT_TRUE(line.hungUp);
  EXPECT_EQ(host.requests, (std::vector<PageRef>{{0, 0}, {0, 1}}));
  EXPECT_EQ(sim.Wait(), 0);
  const auto summary = nlohmann::json::parse(ReadFile(dir / "summary.json"));
  EXPECT_EQ(summary["hungUp"], true);
}

}  // namespace
