// Processes for the reliability tests and the soak: the simulated device as
// COMn of a private ports folder, qx4400-cli with its --json events stamped
// as they arrive, the images a run must leave in the device, and a pool
// that runs independent rows side by side.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "firmware/Firmware.h"
#include "firmware/HexLoader.h"

extern char** environ;

namespace rel {

using Clock = std::chrono::steady_clock;

inline double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The build's programs: QX_BUILD_DIR is set by ctest; the soak passes it.
inline std::string BuildDir() {
  const char* dir = std::getenv("QX_BUILD_DIR");
  return dir != nullptr ? dir : ".";
}
inline std::string SimPath() { return BuildDir() + "/src/sim/qx4400-sim"; }
inline std::string CliPath() { return BuildDir() + "/src/cli/qx4400-cli"; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A private folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qx4400-rel-XXXXXX";
    m_path = mkdtemp(pattern) != nullptr ? pattern : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  bool exited = false;
  int code = -1;
  int signal = 0;
  bool timedOut = false;
};

inline ExitStatus Decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// Waits up to limitMs for pid; kills it with SIGKILL past the limit.
inline ExitStatus WaitFor(pid_t pid, double limitMs) {
  const auto start = Clock::now();
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return Decode(status);
    if (done < 0) return {};
    if (MsSince(start) > limitMs) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ExitStatus s = Decode(status);
      s.timedOut = true;
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The environment with name=value set (replacing an earlier value).
inline std::vector<std::string> EnvironmentWith(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const auto& o) { return o.first == name; });
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// posix_spawn with standard input from /dev/null and standard output and
// error on the given descriptors (or files). -1 when it could not start.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   int outFd, int errFd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// One --json line of the CLI, stamped with its arrival since the CLI started.
struct Event {
  double ms = 0;
  nlohmann::json json;

  std::string Kind() const { return json.value("event", ""); }
  std::string Text() const { return json.value("text", ""); }
};

struct CliRun {
  ExitStatus exit;
  std::vector<Event> events;
  std::string out;  // standard output that was not a JSON event
  std::string err;
  double ms = 0;  // start to exit

  const Event* End() const {
    for (const Event& e : events)
      if (e.Kind() == "end") return &e;
    return nullptr;
  }
  std::string EndText() const { return End() ? End()->Text() : "(no end event)"; }
  // The first event of a kind whose text contains `text`.
  const Event* Find(const std::string& kind, const std::string& text) const {
    for (const Event& e : events)
      if (e.Kind() == kind && e.Text().find(text) != std::string::npos) return &e;
    return nullptr;
  }
  // When the device last moved the run on: the first progress event that
  // carries the highest page count of the run (resends repeat it).
  std::optional<double> LastNewPageMs() const {
    std::optional<double> at;
    int most = -1;
    int stage = -1;
    for (const Event& e : events) {
      if (e.Kind() != "progress") continue;
      const int pages = e.json.value("pages", 0);
      const int stageNow = e.json.value("stage", "") == "ATMega" ? 0 : 1;
      if (stageNow != stage || pages > most) {
        stage = stageNow;
        most = pages;
        at = e.ms;
      }
    }
    return at;
  }
  std::string Describe() const {
    std::string text =
        "exit " +
        (exit.exited ? std::to_string(exit.code) : "by signal " + std::to_string(exit.signal)) +
        (exit.timedOut ? " (timed out)" : "") + ", end \"" + EndText() + "\"";
    if (!err.empty()) text += ", stderr: " + err.substr(0, 600);
    return text;
  }
};

// Runs qx4400-cli with args (after the program name), QX4400_PORTS_DIR set
// to portsDir, killing it after limitMs.
inline CliRun RunCli(const std::vector<std::string>& args, const std::string& portsDir,
                     double limitMs, const std::vector<std::string>& prefix = {}) {
  CliRun run;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return run;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]), close(out[1]);
    return run;
  }
  std::vector<std::string> argv = prefix;
  argv.push_back(CliPath());
  argv.insert(argv.end(), args.begin(), args.end());
  const auto start = Clock::now();
  const pid_t pid = Spawn(argv, EnvironmentWith({{"QX4400_PORTS_DIR", portsDir}}), out[1], err[1]);
  close(out[1]);
  close(err[1]);
  std::string pending;
  bool outOpen = true, errOpen = true;
  while (pid > 0 && (outOpen || errOpen) && MsSince(start) < limitMs) {
    pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, 50) <= 0) continue;
    char buffer[4096];
    if (fds[0].revents != 0) {
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n <= 0) outOpen = false;
      if (n > 0) pending.append(buffer, static_cast<size_t>(n));
      const double now = MsSince(start);
      for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
        if (!json.is_discarded() && json.is_object())
          run.events.push_back({now, std::move(json)});
        else
          run.out += line + "\n";
      }
    }
    if (fds[1].revents != 0) {
      const ssize_t n = read(err[0], buffer, sizeof buffer);
      if (n <= 0) errOpen = false;
      if (n > 0) run.err.append(buffer, static_cast<size_t>(n));
    }
  }
  run.out += pending;
  close(out[0]);
  close(err[0]);
  if (pid > 0) run.exit = WaitFor(pid, std::max(limitMs - MsSince(start), 100.0));
  run.ms = MsSince(start);
  return run;
}

// The simulated device as COMn of portsDir, dumping into its own folder; it
// runs until Stop().
class Sim {
 public:
  Sim(const std::string& portsDir, int com, const std::string& workDir,
      std::vector<std::string> args)
      : m_link(portsDir + "/COM" + std::to_string(com)), m_dumpDir(workDir + "/dump") {
    std::filesystem::create_directories(workDir);
    std::vector<std::string> argv = {SimPath(), "--link", m_link, "--dump", m_dumpDir};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string outPath = workDir + "/sim.out";
    m_errPath = workDir + "/sim.err";
    const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = open(m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    m_pid = Spawn(argv, EnvironmentWith({}), outFd, errFd);
    close(outFd);
    close(errFd);
    // Its first line is the slave's path, printed once the link exists.
    const auto start = Clock::now();
    while (m_pid > 0 && MsSince(start) < 10000) {
      const std::string out = ReadFile(outPath);
      if (const size_t eol = out.find('\n'); eol != std::string::npos) {
        m_slave = out.substr(0, eol);
        break;
      }
      if (waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        m_pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Sim() { Stop(); }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  bool Started() const { return !m_slave.empty(); }
  const std::string& Slave() const { return m_slave; }
  const std::string& DumpDir() const { return m_dumpDir; }
  std::string Log() const { return ReadFile(m_errPath); }
  // True while the process runs (a hang-up fault ends it).
  bool Running() const {
    if (m_pid <= 0) return false;
    int status = 0;
    return waitpid(m_pid, &status, WNOHANG) == 0;
  }
  void Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    WaitFor(m_pid, 5000);
    m_pid = -1;
  }

 private:
  std::string m_link;
  std::string m_dumpDir;
  std::string m_errPath;
  std::string m_slave;
  pid_t m_pid = -1;
};

// What the device's flash must hold after a stage: the image the loader
// builds from its built-in text, then erased bytes to the end of the flash.
inline std::vector<uint8_t> ExpectedFlash(int slot, size_t flashSize) {
  auto image = std::make_unique<uint8_t[]>(FIRMWARE_IMAGE_SIZE);
  int32_t length = 0;
  const std::string_view text = BuiltinHexText(slot);
  if (ReadHexRecords(slot, text.substr(std::min(text.find(':'), text.size())), image.get(),
                     length) != 0)
    return {};
  std::vector<uint8_t> flash(flashSize, 0xFF);
  std::copy_n(image.get(), std::min<size_t>(static_cast<size_t>(length), flashSize), flash.begin());
  return flash;
}

struct StageImage {
  const char* dumpFile;
  int slot;
  size_t flashSize;
};

// The stages a generation's device goes through: ATmega, then DSP or ARM.
inline std::vector<StageImage> StageImages(int generation) {
  if (generation == 2)
    return {{"atmega.bin", IMAGE_ATMEGA_V2, 0x8000}, {"arm.bin", IMAGE_ARM_V2, 0x8000}};
  return {{"atmega.bin", IMAGE_ATMEGA_V1, 0x8000}, {"dsp.bin", IMAGE_DSP_V1, 0xC000}};
}

// "" when dumpDir/file holds exactly the stage's image, else what differs.
inline std::string CompareDump(const std::string& dumpDir, const StageImage& stage) {
  const std::string path = dumpDir + "/" + stage.dumpFile;
  if (!std::filesystem::exists(path)) return std::string(stage.dumpFile) + " was not written";
  const std::string dump = ReadFile(path);
  const std::vector<uint8_t> expected = ExpectedFlash(stage.slot, stage.flashSize);
  if (dump.size() != expected.size())
    return std::string(stage.dumpFile) + " holds " + std::to_string(dump.size()) +
           " bytes, expected " + std::to_string(expected.size());
  for (size_t i = 0; i < dump.size(); ++i)
    if (static_cast<uint8_t>(dump[i]) != expected[i])
      return std::string(stage.dumpFile) + " differs from the image at byte " + std::to_string(i);
  return "";
}

// "" when a new run could take the terminal at once: no process holds its
// lock and the exclusive flag was given back (a pseudo-terminal keeps it
// past the last close, and it keeps out every user but root).
inline std::string PortReleased(const std::string& device) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return device + ": " + std::strerror(errno);
  std::string problem;
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) != 0)
    problem = std::string("TIOCGEXCL: ") + std::strerror(errno);
  else if (exclusive != 0)
    problem = "the exclusive flag is still set";
  else if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    problem = "still locked by another process";
  close(fd);
  return problem;
}

// Runs job(0..count-1) on `workers` threads, longest first when the caller
// orders the indexes that way.
inline void RunPool(size_t count, unsigned workers, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < std::max(1u, workers); ++w)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < count;) job(i);
    });
  for (auto& t : threads) t.join();
}

}  // namespace rel
