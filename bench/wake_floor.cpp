// What this machine charges for the steps of a page exchange that are not
// the loader's code: a byte through a pseudo-terminal and back between two
// processes, and a thread waking another one through an eventfd, on the
// same core and across two cores. Prints one JSON object of medians and p90s
// in microseconds.
//   bench_wake_floor [--cores A,B] [--rounds N]
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool Pin(int core) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

void WaitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

nlohmann::json Summary(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {{"median_us", us[us.size() / 2]}, {"p90_us", us[us.size() * 9 / 10]}};
}

// The gap between rounds lets the processors fall idle, as they do between
// the bytes of a line at 115200 baud.
void Gap() { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

// One byte from the master to a child process on the slave side and back.
nlohmann::json PtyRoundTrip(int here, int there, int rounds) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return nullptr;
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0) return nullptr;
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  const pid_t child = fork();
  if (child == 0) {
    Pin(there);
    char c = 0;
    for (;;) {
      WaitReadable(slave);
      if (read(slave, &c, 1) != 1 || write(slave, &c, 1) != 1) _exit(0);
    }
  }
  Pin(here);
  std::vector<double> us;
  char c = 'x';
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (write(master, &c, 1) != 1) break;
    WaitReadable(master);
    if (read(master, &c, 1) != 1) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    Gap();
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(slave);
  close(master);
  if (us.empty()) return nullptr;
  return Summary(std::move(us));
}

// A wake-up there and one back, through two eventfds, halved: one wake-up.
nlohmann::json EventfdWake(int here, int there, int rounds) {
  const int to = eventfd(0, 0), back = eventfd(0, 0);
  if (to < 0 || back < 0) return nullptr;
  std::thread peer([&] {
    Pin(there);
    uint64_t value = 0;
    for (int i = 0; i < rounds; ++i) {
      WaitReadable(to);
      if (read(to, &value, sizeof value) != sizeof value) return;
      if (write(back, &value, sizeof value) != sizeof value) return;
    }
  });
  Pin(here);
  std::vector<double> us;
  uint64_t value = 1;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (write(to, &value, sizeof value) != sizeof value) break;
    WaitReadable(back);
    if (read(back, &value, sizeof value) != sizeof value) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 2);
    Gap();
  }
  // A peer still waiting for a round that never came is left to the exit.
  if (static_cast<int>(us.size()) == rounds) {
    peer.join();
  } else {
    peer.detach();
    return nullptr;
  }
  close(to);
  close(back);
  return Summary(std::move(us));
}

}  // namespace

int main(int argc, char** argv) {
  int a = 0, b = 1, rounds = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--cores") == 0 && std::sscanf(argv[i + 1], "%d,%d", &a, &b) == 2)
      continue;
    if (std::strcmp(argv[i], "--rounds") == 0 && (rounds = std::atoi(argv[i + 1])) > 0) continue;
    std::fprintf(stderr, "usage: bench_wake_floor [--cores A,B] [--rounds N]\n");
    return 2;
  }
  if (!Pin(a) || !Pin(b)) {
    std::fprintf(stderr, "bench_wake_floor: cores %d and %d cannot both be used\n", a, b);
    return 2;
  }
  const nlohmann::json result{
      {"cores", {a, b}},
      {"rounds", rounds},
      {"pty_round_trip_across_cores", PtyRoundTrip(a, b, rounds)},
      {"pty_round_trip_one_core", PtyRoundTrip(a, a, rounds)},
      {"eventfd_wake_across_cores", EventfdWake(a, b, rounds)},
      {"eventfd_wake_one_core", EventfdWake(a, a, rounds)},
  };
  std::printf("%s\n", result.dump(2).c_str());
  return 0;
}
