// Shared by the end-to-end tests: a private ports folder, the simulated
// device and the command line as child processes (output to files, a
// watchdog on every wait), and the check of the device's flash dumps against
// the built-in firmware images.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Spawn.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareSet.h"
#include "firmware/HexLoader.h"
#include "programming/Stages.h"

namespace e2e {

#ifdef QX_SIM_PATH
inline constexpr const char* kSimPath = QX_SIM_PATH;
#endif
#ifdef QX_CLI_PATH
inline constexpr const char* kCliPath = QX_CLI_PATH;
#endif

// Bounds for waiting, never timing checks: far above what a loaded machine needs.
inline constexpr int kSimStartMs = 10'000;
inline constexpr int kSimStopMs = 10'000;
inline constexpr int kPollMs = 5;

using Clock = std::chrono::steady_clock;

inline Clock::time_point Deadline(int ms) { return Clock::now() + std::chrono::milliseconds(ms); }

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  const std::string text = ReadText(path);
  return std::vector<uint8_t>(text.begin(), text.end());
}

inline size_t CountOf(std::string_view text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
    ++count;
  return count;
}

// A private folder, removed with everything in it at the end. Its "ports"
// folder maps the COM names for this process and the children it starts.
class CScratch {
 public:
  CScratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qx4400-e2e.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
    std::filesystem::create_directory(PortsDir());
    setenv("QX4400_PORTS_DIR", PortsDir().c_str(), 1);
  }
  ~CScratch() {
    unsetenv("QX4400_PORTS_DIR");
    std::error_code ignored;
    if (!m_path.empty() && std::getenv("QX_E2E_KEEP") == nullptr)
      std::filesystem::remove_all(m_path, ignored);
  }
  CScratch(const CScratch&) = delete;
  CScratch& operator=(const CScratch&) = delete;

  bool Ok() const { return !m_path.empty(); }
  const std::string& Path() const { return m_path; }
  std::string PortsDir() const { return m_path + "/ports"; }
  std::string PortLink(const std::string& port) const { return PortsDir() + "/" + port; }
  // A name not used before in the folder: stem-1, stem-2, ...
  std::string NewPath(const std::string& stem) {
    return m_path + "/" + stem + "-" + std::to_string(++m_names[stem]);
  }

 private:
  std::string m_path;
  std::map<std::string, int> m_names;
};

// How a child process ended, and what it wrote.
struct ChildResult {
  int exitCode = -1;  // -1 when a signal ended it
  int signal = 0;
  bool timedOut = false;  // the watchdog killed it
  std::string out;
  std::string err;
};

// A child process with its standard output and error in files, so that it
// never blocks on a pipe that nobody reads. A child still running at the
// end is killed.
class CChild {
 public:
  CChild() = default;
  ~CChild() { Kill(); }
  CChild(const CChild&) = delete;
  CChild& operator=(const CChild&) = delete;

  // 0, or the error number of posix_spawn. Output goes to outputStem.out/.err;
  // standard input comes from `inPath` (a FIFO must be open for writing
  // already), else from /dev/null.
  int Start(const std::string& program, const std::vector<std::string>& args,
            const std::string& outputStem, const std::string& inPath = "") {
    m_outPath = outputStem + ".out";
    m_errPath = outputStem + ".err";
    m_result = {};
    SpawnOptions launch;
    launch.args = {program};
    launch.args.insert(launch.args.end(), args.begin(), args.end());
    launch.outPath = m_outPath;
    launch.errPath = m_errPath;
    launch.inPath = inPath;
    return SpawnChild(std::move(launch), m_pid);
  }

  pid_t Pid() const { return m_pid; }
  std::string Out() const { return ReadText(m_outPath); }
  std::string Err() const { return ReadText(m_errPath); }

  // True once the child has ended (it is reaped then).
  bool Exited() {
    if (m_pid <= 0) return true;
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == 0) return false;
    if (r == m_pid) Record(status);
    m_pid = -1;
    return true;
  }

  int Signal(int signo) { return m_pid > 0 ? kill(m_pid, signo) : -1; }

  // Waits up to timeoutMs for the child to end; kills it when time is up.
  ChildResult Wait(int timeoutMs) {
    const auto deadline = Deadline(timeoutMs);
    while (!Exited()) {
      if (Clock::now() >= deadline) {
        Kill();
        m_result.timedOut = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    m_result.out = Out();
    m_result.err = Err();
    return m_result;
  }

  // Waits until standard error (or output) holds text `count` times; false
  // when the child ends or time runs out first.
  bool WaitForOutput(std::string_view text, int timeoutMs, bool stdErr = true, size_t count = 1) {
    const auto deadline = Deadline(timeoutMs);
    for (;;) {
      if (CountOf(stdErr ? Err() : Out(), text) >= count) return true;
      if (Exited() || Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
  }

 private:
  void Record(int status) {
    if (WIFEXITED(status)) m_result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) m_result.signal = WTERMSIG(status);
  }
  void Kill() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGKILL);
    int status = 0;
    if (waitpid(m_pid, &status, 0) == m_pid) Record(status);
    m_pid = -1;
  }

  pid_t m_pid = -1;
  std::string m_outPath;
  std::string m_errPath;
  ChildResult m_result;
};

#ifdef QX_CLI_PATH
inline constexpr int kCliTimeoutMs = 60'000;

// Runs qx4400-cli to its end (the watchdog kills it after timeoutMs).
inline ChildResult RunCli(CScratch& scratch, const std::vector<std::string>& args,
                          int timeoutMs = kCliTimeoutMs) {
  CChild cli;
  if (int error = cli.Start(kCliPath, args, scratch.NewPath("cli")); error != 0) {
    ChildResult failed;
    failed.err = std::string("posix_spawn: ") + std::strerror(error);
    return failed;
  }
  return cli.Wait(timeoutMs);
}
#endif

// The built-in image of a slot as the loader reads it; empty for an unknown slot.
inline const std::vector<uint8_t>& BuiltinImage(int slot) {
  // Every image decoded at the first call, under the guard of a static's
  // initialisation: rows that run side by side only ever read the map.
  static const std::map<int, std::vector<uint8_t>> images = [] {
    std::map<int, std::vector<uint8_t>> all;
    for (const ImageInfo& info : kImageCatalogue) {
      std::vector<uint8_t>& image = all[info.slot];
      image.assign(FIRMWARE_IMAGE_SIZE, 0xFF);
      int32_t length = 0;
      if (ReadHexRecords(info.slot, BuiltinHexText(info.slot), image.data(), length) != 0)
        image.clear();
    }
    return all;
  }();
  static const std::vector<uint8_t> none;
  const auto it = images.find(slot);
  return it == images.end() ? none : it->second;
}

// The flash dump the simulator writes for the processor of a slot.
inline const char* DumpFileName(int slot) {
  const ImageInfo* info = FindImage(slot);
  if (info == nullptr) return "";
  switch (info->processor) {
    case Processor::ATmega:
      return "atmega.bin";
    case Processor::DSP:
      return "dsp.bin";
    case Processor::ARM:
      return "arm.bin";
  }
  return "";
}

// "" when the dump holds the slot's image over the image's own length and
// 0xFF beyond it; else where it first differs.
inline std::string DumpMismatch(const std::vector<uint8_t>& dump, int slot) {
  const ImageInfo* info = FindImage(slot);
  const std::vector<uint8_t>& image = BuiltinImage(slot);
  if (info == nullptr || image.empty()) return "no built-in image " + std::to_string(slot);
  const size_t length = static_cast<size_t>(info->length);
  if (dump.size() < length)
    return "dump of " + std::to_string(dump.size()) + " bytes, image of " + std::to_string(length);
  for (size_t i = 0; i < dump.size(); ++i) {
    const uint8_t expected = i < length ? image[i] : 0xFF;
    if (dump[i] != expected) {
      char text[96];
      std::snprintf(text, sizeof text, "byte 0x%zx is 0x%02x, expected 0x%02x (image length 0x%zx)",
                    i, dump[i], expected, length);
      return text;
    }
  }
  return "";
}

#ifdef QX_SIM_PATH
// qx4400-sim linked as a COM port of the scratch folder, with its own dump folder.
class CSim {
 public:
  explicit CSim(CScratch& scratch, std::string port = "COM1")
      : m_scratch(scratch), m_port(std::move(port)) {}

  // Starts the simulator with the given options (--link and --dump are
  // added); 0 once the port's link is in place, else -1 (Err() tells why).
  int Start(const std::vector<std::string>& options) {
    m_dumpDir = m_scratch.NewPath("dump");
    std::vector<std::string> args{"--link", m_scratch.PortLink(m_port), "--dump", m_dumpDir};
    args.insert(args.end(), options.begin(), options.end());
    if (m_child.Start(kSimPath, args, m_scratch.NewPath("sim")) != 0) return -1;
    // The link is made before the path is printed.
    if (!m_child.WaitForOutput("\n", kSimStartMs, false)) return -1;
    const std::string out = m_child.Out();
    m_slavePath = out.substr(0, out.find('\n'));
    struct stat st {};
    return lstat(m_scratch.PortLink(m_port).c_str(), &st) == 0 ? 0 : -1;
  }

  const std::string& Port() const { return m_port; }
  const std::string& SlavePath() const { return m_slavePath; }
  const std::string& DumpDir() const { return m_dumpDir; }
  std::string Err() const { return m_child.Err(); }

  // Waits until the device has completed `count` stages in all: their dumps
  // are written by the time it exits.
  bool WaitForStages(size_t count, int timeoutMs) {
    return m_child.WaitForOutput(" stage complete", timeoutMs, true, count);
  }

  struct Result {
    ChildResult process;
    nlohmann::json summary;  // discarded when there is none
  };
  // Ends the simulator (SIGTERM) and reads its summary.
  Result Stop(int timeoutMs = kSimStopMs) {
    m_child.Signal(SIGTERM);
    Result result{m_child.Wait(timeoutMs), {}};
    result.summary = nlohmann::json::parse(ReadText(m_dumpDir + "/summary.json"), nullptr, false);
    return result;
  }

  // "" when the dump of the slot's processor matches the slot's image.
  std::string CheckDump(int slot) const {
    const std::string path = m_dumpDir + "/" + DumpFileName(slot);
    if (access(path.c_str(), R_OK) != 0) return path + " was not written";
    return DumpMismatch(ReadBytes(path), slot);
  }
  bool HasDump(const char* file) const {
    return access((m_dumpDir + "/" + file).c_str(), F_OK) == 0;
  }

 private:
  CScratch& m_scratch;
  std::string m_port;
  std::string m_dumpDir;
  std::string m_slavePath;
  CChild m_child;
};
#endif

// Log text split into lines. Adjacent repeats are collapsed: a device reply
// that crosses a resend on a loaded machine logs its device line twice.
// Every line of a text, as it stands.
inline std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line of a JSON Lines text; a line that does not parse stays as a string.
inline std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  for (const std::string& line : TextLines(text)) {
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    lines.push_back(parsed.is_discarded() ? nlohmann::json(line) : parsed);
  }
  return lines;
}

inline std::vector<std::string> LogLines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);)
    if (lines.empty() || lines.back() != line) lines.push_back(line);
  return lines;
}

// The start-up line of a build that carries the stand-in firmware.
inline constexpr const char* kStandInLogLine =
    "Built-in firmware: stand-in firmware, for testing only.";

// The front ends' log after the start-up lines: the banner, which ends with
// a blank line, and the stand-in line of a test build.
inline std::vector<std::string> RunLogLines(std::string_view log) {
  const size_t banner = log.find("QX4400 V2:\n");
  if (banner == std::string_view::npos) return {"(no start-up banner in the log)"};
  const size_t end = log.find("\n\n", banner);
  if (end == std::string_view::npos) return {};
  std::vector<std::string> lines = LogLines(log.substr(end + 2));
  if (BuiltinFirmwareIsStandIn() && !lines.empty() && lines.front() == kStandInLogLine)
    lines.erase(lines.begin());
  return lines;
}

inline const char* TargetOption(Target target) { return TargetWord(target); }

// The log lines of a successful run against a simulated device with its
// default versions.
inline std::vector<std::string> SuccessLog(int generation, Target target) {
  const bool v2 = generation == 2;
  const std::string atmega = v2 ? "QX4400 V2: ATMega" : "QX4400: ATMega";
  const std::string dspArm = v2 ? "QX4400 V2: ARM" : "QX4400: DSP";
  const std::vector<std::string> report{v2 ? "ATMega version 2.0.1;" : "ATMega version 1.5.7;",
                                        v2 ? "DSP/ARM version 2.0.5;" : "DSP/ARM version 2.4.c;",
                                        "Successful."};
  std::vector<std::string> lines;
  if (target == Target::Atmega) return {atmega, "ATMega has programmed. Successful."};
  if (target == Target::Automatic) lines = {atmega, "ATMega has programmed.  Wait!"};
  lines.push_back(dspArm);
  lines.push_back("Wait, DSP/ARM is being programmed.");
  lines.insert(lines.end(), report.begin(), report.end());
  return lines;
}

// The status line at the end of a successful run.
inline std::string SuccessStatus(Target target) {
  return target == Target::Atmega ? "ATMega has programmed. Successful." : "Successful";
}

// Pages of a slot's image: the last progress of a stage that programs it.
inline int ImagePages(int slot) {
  const ImageInfo* info = FindImage(slot);
  return info != nullptr ? (info->length + 127) / 128 : 0;
}

// The image slots a run programs, in order.
inline std::vector<int> ProgrammedSlots(int generation, Target target) {
  const int atmega = generation == 2 ? IMAGE_ATMEGA_V2 : IMAGE_ATMEGA_V1;
  const int dspArm = generation == 2 ? IMAGE_ARM_V2 : IMAGE_DSP_V1;
  if (target == Target::Atmega) return {atmega};
  if (target == Target::DspArm) return {dspArm};
  return {atmega, dspArm};
}

// The search messages a silent device hears before the host gives up: all
// 102, less one or two it had not taken off the line when the host's next
// write purged the line or when the device was stopped on a loaded machine.
inline constexpr int64_t kSilentSearchesMin = 100;
inline constexpr int64_t kSilentSearchesMax = 102;

// A summary count by its path, e.g. Count(summary, "faults", "dropped"); -1 if absent.
inline int64_t Count(const nlohmann::json& summary, const char* group, const char* name) {
  if (!summary.is_object() || !summary.contains(group) || !summary[group].contains(name)) return -1;
  const nlohmann::json& value = summary[group][name];
  return value.is_number() ? value.get<int64_t>() : -1;
}

// "" when text holds no byte a terminal would obey: no C0 control but line
// feed and TAB, no DEL, no 0x9B (a C1 CSI raw, or the last byte of it in
// UTF-8; the tests' own texts have no such byte).
inline std::string ObeyedByte(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f || c == 0x9b)
      return "byte " + std::to_string(c) + " at " + std::to_string(i) + " in: " + text;
  }
  return "";
}

// The environment variable set for the children of one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (m_old)
      setenv(m_name, m_old->c_str(), 1);
    else
      unsetenv(m_name);
  }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

}  // namespace e2e
