// qx4400-sim: the device on a pseudo-terminal. The event loop only moves
// bytes and time between the line and the device's state machine.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "sim/PacedLine.h"
#include "sim/SimDevice.h"
#include "sim/SimOptions.h"
#include "sim/SimPty.h"
#include "sim/SimReport.h"

namespace {

constexpr int EXIT_SETUP = 1;
constexpr int EXIT_USAGE = 2;
// At a --runs exit, how long the host may take to read the last report.
constexpr int64_t DRAIN_US = 2'000'000;
constexpr int64_t ARRIVAL_US = 100'000;

int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

int Fail(const char* what, int error) {
  std::fprintf(stderr, "qx4400-sim: %s: %s\n", what, std::strerror(error));
  return EXIT_SETUP;
}

class CSimulator {
 public:
  CSimulator(const SimOptions& options, CSimPty& pty, int signalFd)
      : m_options(options),
        m_pty(pty),
        m_nSignalFd(signalFd),
        m_device(options),
        m_line(options.baud) {}

  void Run();
  const CSimDevice& Device() const { return m_device; }

 private:
  bool HandleEvents();
  bool WriteDue(int64_t nowUs);
  bool RunsDone() const {
    return m_options.runs > 0 && m_device.Counts().runs >= static_cast<uint64_t>(m_options.runs);
  }
  void Drain();

  const SimOptions& m_options;
  CSimPty& m_pty;
  int m_nSignalFd;
  CSimDevice m_device;
  CPacedLine m_line;
};

// False when the line has been hung up.
bool CSimulator::HandleEvents() {
  for (const SimChunk& chunk : m_device.TakeOutput()) m_line.Queue(chunk);
  for (const SimEvent& event : m_device.TakeEvents()) {
    switch (event.kind) {
      case SIM_EVENT_STAGE_END: {
        const ProcessorInfo& info = GetProcessorInfo(event.processor);
        std::fprintf(
            stderr, "qx4400-sim: %s stage complete, %llu half pages written\n", info.name,
            static_cast<unsigned long long>(m_device.Counts().halfPagesWritten[event.processor]));
        if (!m_options.dumpDir.empty()) {
          if (int result = WriteFlashDump(m_options.dumpDir, m_device.Flash(event.processor));
              result != 0) {
            Fail(info.dumpFile, -result);
          }
        }
        break;
      }
      case SIM_EVENT_RUN_COMPLETE:
        std::fprintf(stderr, "qx4400-sim: run %llu complete\n",
                     static_cast<unsigned long long>(m_device.Counts().runs));
        break;
      case SIM_EVENT_HANGUP:
        std::fprintf(stderr, "qx4400-sim: hanging up the line (fault)\n");
        m_pty.HangUp();
        return false;
    }
  }
  return true;
}

// Writes what is due; true when the line would block.
bool CSimulator::WriteDue(int64_t nowUs) {
  for (;;) {
    const std::span<const uint8_t> due = m_line.Due(nowUs);
    if (due.empty()) return false;
    const ssize_t written = write(m_pty.MasterFd(), due.data(), due.size());
    if (written < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    if (auto chunk = m_line.Written(static_cast<size_t>(written), nowUs)) {
      m_device.OnChunkWritten(*chunk, nowUs);
    }
  }
}

void CSimulator::Run() {
  uint8_t buffer[4096];
  for (;;) {
    int64_t nowUs = NowUs();
    m_device.OnTime(nowUs);
    if (!HandleEvents()) return;
    const bool blocked = WriteDue(nowUs);
    if (RunsDone() && m_line.Empty()) return Drain();

    const int64_t wakeUs =
        std::min(m_device.NextDeadline(), blocked ? SIM_NEVER : m_line.NextDue());
    // Microseconds: a paced line at 115200 baud moves a byte every 87 us.
    // The loop sleeps until then: waiting awake to be exact would take a
    // processor from the host under test, which costs it more than the
    // wake-up's lateness (the summary reports that lateness).
    timespec timeout{};
    if (wakeUs != SIM_NEVER) {
      const int64_t waitUs = std::max<int64_t>(wakeUs - nowUs, 0);
      timeout.tv_sec = static_cast<time_t>(waitUs / 1'000'000);
      timeout.tv_nsec = static_cast<long>(waitUs % 1'000'000) * 1000;
    }
    pollfd fds[2] = {{m_nSignalFd, POLLIN, 0},
                     {m_pty.MasterFd(), static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0}};
    if (ppoll(fds, 2, wakeUs == SIM_NEVER ? nullptr : &timeout, nullptr) < 0 && errno != EINTR) {
      Fail("ppoll", errno);
      return;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(m_nSignalFd, &info, sizeof info) > 0) {
        std::fprintf(stderr, "qx4400-sim: %s, exiting\n",
                     strsignal(static_cast<int>(info.ssi_signo)));
      }
      return;
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t count = read(m_pty.MasterFd(), buffer, sizeof buffer);
      nowUs = NowUs();
      if (count > 0) m_device.OnBytes(buffer, static_cast<size_t>(count), nowUs);
    }
  }
}

// Gives the host time to read the last bytes before the line goes. The
// terminal layer hands written bytes to the slave's queue a moment later, so
// first wait for them to show there.
void CSimulator::Drain() {
  const int64_t startUs = NowUs();
  bool seen = false;
  while (NowUs() - startUs < DRAIN_US) {
    const bool unread = m_pty.UnreadBySlave() > 0;
    seen = seen || unread;
    if (!unread && (seen || NowUs() - startUs > ARRIVAL_US)) return;
    pollfd fd{m_nSignalFd, POLLIN, 0};
    if (poll(&fd, 1, 5) > 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  std::string error;
  const int parsed = ParseSimOptions(argc, argv, options, error);
  if (parsed == SIM_OPTIONS_HELP) {
    std::fputs(SimHelpText(), stdout);
    return 0;
  }
  if (parsed == SIM_OPTIONS_VERSION) {
    std::printf("qx4400-sim %s\n", QX_VERSION);
    return 0;
  }
  if (parsed != SIM_OPTIONS_OK) {
    std::fprintf(stderr, "qx4400-sim: %s\nTry 'qx4400-sim --help'.\n", error.c_str());
    return EXIT_USAGE;
  }

  // A paced byte is due every 87 us at 115200 baud; the default 50 us of
  // timer slack would make every wake-up late by up to that much.
  if (options.baud > 0) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return Fail("sigprocmask", errno);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) return Fail("signalfd", errno);

  if (!options.dumpDir.empty()) {
    if (int result = MakeDirectories(options.dumpDir); result != 0) {
      return Fail(options.dumpDir.c_str(), -result);
    }
  }
  CSimPty pty;
  if (int result = pty.Open(); result != 0) return Fail("openpty", -result);
  // The link first: whoever reads the path may use the link at once.
  if (!options.link.empty()) {
    if (int result = CreateLink(options.link, pty.SlavePath()); result != 0) {
      return Fail(options.link.c_str(), -result);
    }
  }
  std::printf("%s\n", pty.SlavePath().c_str());
  std::fflush(stdout);

  CSimulator simulator(options, pty, signalFd);
  std::fprintf(stderr, "qx4400-sim: generation %d, address %d, identity \"%s\"%s\n",
               options.generation, options.address, simulator.Device().Identity().c_str(),
               options.baud > 0 ? ", paced" : "");
  simulator.Run();

  if (!options.link.empty()) RemoveLink(options.link, pty.SlavePath());
  pty.HangUp();
  close(signalFd);
  if (!options.dumpDir.empty()) {
    if (int result = WriteSummary(options.dumpDir, simulator.Device(), options); result != 0) {
      return Fail("summary.json", -result);
    }
  }
  return 0;
}
