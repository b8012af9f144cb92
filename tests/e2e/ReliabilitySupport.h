// On top of E2eSupport.h, for the reliability tests and the soak: the CLI's
// --json events stamped as they appear (so an end can be timed against the
// event that started its timer), the check that a port was given back, and
// a pool that runs independent rows side by side.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "E2eSupport.h"

namespace rel {

using e2e::Clock;

inline double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One --json line of the CLI, stamped with the time it appeared, counted
// from the CLI's start.
struct Event {
  double ms = 0;
  nlohmann::json json;

  std::string Kind() const { return json.value("event", ""); }
  std::string Text() const { return json.value("text", ""); }
};

struct TimedRun {
  e2e::ChildResult result;
  std::vector<Event> events;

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
  // When the device last moved the run on: the first progress event with the
  // highest page count of the last stage (a resend repeats the count).
  std::optional<double> LastNewPageMs() const {
    std::optional<double> at;
    int most = -1;
    std::string stage;
    for (const Event& e : events) {
      if (e.Kind() != "progress") continue;
      const int pages = e.json.value("pages", 0);
      const std::string stageNow = e.json.value("stage", "");
      if (stageNow != stage || pages > most) {
        stage = stageNow;
        most = pages;
        at = e.ms;
      }
    }
    return at;
  }
  std::string Describe() const {
    std::string text = result.signal != 0 ? "ended by signal " + std::to_string(result.signal)
                                          : "exit " + std::to_string(result.exitCode);
    if (result.timedOut) text += " (killed: it did not end in time)";
    text += ", end \"" + EndText() + "\"";
    if (!result.err.empty()) text += ", stderr: " + result.err.substr(0, 600);
    return text;
  }
};

// The timers' limits, in ms from the event that starts the count: search 70
// ms (the run fails on the 102nd tick), handshake 100 ms (5th), page 150 ms
// (25 resends over the handshake and the image), the pause 5 s, the DSP/ARM
// wait 1 s (60th tick, less what the resends used), the status 4 s.
inline constexpr double kNoDeviceMs = 102 * 70;
inline constexpr double kHandshakeMs = 5 * 100;
inline constexpr double kPageBudgetMs = 25 * 150;
inline constexpr double kPauseMs = 5000;
inline constexpr double kDspWaitMs = 60 * 1000;
inline constexpr double kStatusMs = 4000;
// How late a timer may fire on a loaded machine.
inline constexpr double kSlackMs = 1500;
// Arrival stamps are taken as lines appear, so a late-read anchor may shorten
// a span a little; timers themselves never fire early.
inline constexpr double kEarlyMs = 100;

// What an end is timed from: the first event of a kind whose text holds
// `text`, or (kind "new-page") the device's last request for a page it had
// not asked for before.
struct Anchor {
  const char* kind;
  const char* text;
  const char* name;
};
inline constexpr Anchor kAtStart{"status", "Searching for device", "Start"};
inline constexpr Anchor kAtAck{"status", "Sending ACK 0", "the first ACK"};
inline constexpr Anchor kAtProgramMode{"status", "Sending programming mode 0",
                                       "the first programming-mode message"};
inline constexpr Anchor kAtLastNewPage{"new-page", "", "the last new page request"};
inline constexpr Anchor kAtPause{"log", "ATMega has programmed.  Wait!", "the pause"};
inline constexpr Anchor kAtDspWait{"log", "Wait, DSP/ARM is being programmed.", "the DSP/ARM wait"};
inline constexpr Anchor kAtRequest{"log", "Requesting System Parameters.", "the status request"};

// "" when the run's end came minMs to maxMs (plus the slack) after the
// anchor; else what went wrong. The span is stored in *took.
inline std::string EndTiming(const TimedRun& run, const Anchor& anchor, double minMs, double maxMs,
                             double* took = nullptr) {
  std::optional<double> at;
  if (std::string(anchor.kind) == "new-page") {
    at = run.LastNewPageMs();
  } else if (const Event* e = run.Find(anchor.kind, anchor.text)) {
    at = e->ms;
  }
  if (!at) return std::string("no event marks ") + anchor.name;
  if (run.End() == nullptr) return "no end event";
  const double span = run.End()->ms - *at;
  if (took) *took = span;
  const std::string after = std::to_string(static_cast<long>(span)) + " ms after " + anchor.name;
  if (span < minMs - kEarlyMs)
    return "ended too early, " + after + " (at least " + std::to_string(long(minMs)) + ")";
  if (span > maxMs + kSlackMs)
    return "ended too late, " + after + " (at most " + std::to_string(long(maxMs)) + ")";
  return "";
}

// Runs `program` (qx4400-cli, or a wrapper such as setpriv that runs it) to
// its end with output under outputStem, stamping each standard-output line
// that is a JSON object. Killed after limitMs.
inline TimedRun RunTimed(const std::string& program, const std::vector<std::string>& args,
                         const std::string& outputStem, int limitMs) {
  TimedRun run;
  e2e::CChild child;
  const auto start = Clock::now();
  if (const int error = child.Start(program, args, outputStem); error != 0) {
    run.result.err = std::string("posix_spawn: ") + std::strerror(error);
    return run;
  }
  std::string pending;
  int fd = -1;
  auto tail = [&] {
    if (fd < 0) fd = open((outputStem + ".out").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[8192];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
      pending.append(buffer, static_cast<size_t>(n));
    const double now = MsSince(start);
    for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
      nlohmann::json json = nlohmann::json::parse(pending.substr(0, eol), nullptr, false);
      pending.erase(0, eol + 1);
      if (!json.is_discarded() && json.is_object()) run.events.push_back({now, std::move(json)});
    }
  };
  while (!child.Exited() && MsSince(start) < limitMs) {
    tail();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run.result = child.Wait(0);  // kills it if it is still running
  tail();
  if (fd >= 0) close(fd);
  return run;
}

inline TimedRun RunTimedCli(const std::vector<std::string>& args, const std::string& outputStem,
                            int limitMs) {
  return RunTimed(e2e::kCliPath, args, outputStem, limitMs);
}

// CScratch hands out its names one caller at a time.
inline std::mutex& ScratchMutex() {
  static std::mutex mutex;
  return mutex;
}

inline int StartSim(e2e::CSim& sim, const std::vector<std::string>& options) {
  std::lock_guard<std::mutex> lock(ScratchMutex());
  return sim.Start(options);
}

// "" when a new run could take the terminal at once: nobody holds its lock
// and its exclusive flag was given back (a pseudo-terminal keeps the flag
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

// Runs job(0..count-1) on `workers` threads, in index order.
inline void RunPool(size_t count, unsigned workers, const std::function<void(size_t)>& job) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < std::max(1u, workers); ++w)
    threads.emplace_back([&] {
      for (size_t i; (i = next++) < count;) job(i);
    });
  for (auto& t : threads) t.join();
}

// One row of a table on one generation, with the COM number of its device.
template <typename Row>
struct RowCase {
  const Row* row;
  int generation;
  int com;
};

// Runs every row on both generations side by side (8 at a time), each on a
// COMn of its own, the longest (by the row's maxMs) first so that they
// overlap the rest. Returns the cases in the order run, with their outcomes.
template <typename Row, typename Run>
auto RunOnBothGenerations(const std::vector<Row>& rows, Run run) {
  using Outcome = decltype(run(std::declval<const RowCase<Row>&>()));
  std::vector<std::pair<RowCase<Row>, Outcome>> results;
  int com = 1;
  for (int generation : {1, 2})
    for (const Row& row : rows) results.push_back({{&row, generation, com++}, Outcome{}});
  std::stable_sort(results.begin(), results.end(), [](const auto& a, const auto& b) {
    return a.first.row->maxMs > b.first.row->maxMs;
  });
  RunPool(results.size(), 8, [&](size_t i) { results[i].second = run(results[i].first); });
  return results;
}

}  // namespace rel
