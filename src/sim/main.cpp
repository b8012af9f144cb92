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

#include "Version.h"
#include "sim/PacedLine.h"
#include "sim/SimAdapter.h"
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

// The line and its link; printed on standard output whenever a new one appears.
int PlugIn(SimPty& pty, const std::string& link) {
  if (int result = pty.Open(); result != 0) return Fail("openpty", -result);
  // The link first: whoever reads the path may use the link at once.
  if (!link.empty()) {
    if (int result = CreateLink(link, pty.SlavePath()); result != 0) {
      return Fail(link.c_str(), -result);
    }
  }
  std::printf("%s\n", pty.SlavePath().c_str());
  std::fflush(stdout);
  return 0;
}

class Simulator {
 public:
  Simulator(const SimOptions& options, SimPty& pty, int signalFd, int64_t startUs)
      : m_options(options),
        m_pty(pty),
        m_signalFd(signalFd),
        m_device(options, startUs),
        m_line(options.baud),
        m_adapter(options.adapter, options.seed, startUs),
        m_linkDueUs(options.appearAfterMs > 0 && !options.link.empty()
                        ? startUs + int64_t{options.appearAfterMs} * 1000
                        : SIM_NEVER) {}

  // 0, or EXIT_SETUP when a new line cannot be set up.
  int Run();
  const SimDevice& Device() const { return m_device; }
  const SimAdapter& Adapter() const { return m_adapter; }

 private:
  bool HandleEvents();
  bool WriteDue(int64_t nowUs);
  bool WriteToHost(std::span<const uint8_t> bytes, size_t& written);
  void DeliverHostBytes(int64_t nowUs);
  bool LineEmpty() const { return m_line.Empty() && m_adapter.Empty(); }
  bool RunsDone() const {
    return m_options.runs > 0 && m_device.Counts().runs >= static_cast<uint64_t>(m_options.runs);
  }
  bool Drain();
  int Replug();

  const SimOptions& m_options;
  SimPty& m_pty;
  int m_signalFd;
  SimDevice m_device;
  PacedLine m_line;
  SimAdapter m_adapter;
  int64_t m_linkDueUs;  // --appear-after
  bool m_replugDue = false;
};

// False when the line has been hung up.
bool Simulator::HandleEvents() {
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
        m_replugDue = m_options.replugAfterRunMs >= 0;
        break;
      case SIM_EVENT_RUN_REFUSED:
        std::fprintf(stderr, "qx4400-sim: identity \"%s\" sent, run refused (fault)\n",
                     m_options.faults.refusedIdentity.c_str());
        m_replugDue = m_options.replugAfterRunMs >= 0;
        break;
      case SIM_EVENT_UNIT_ARRIVED:
        std::fprintf(stderr, "qx4400-sim: unit %llu present\n",
                     static_cast<unsigned long long>(m_device.Unit()));
        break;
      case SIM_EVENT_UNIT_LEFT:
        std::fprintf(stderr, "qx4400-sim: unit %llu gone\n",
                     static_cast<unsigned long long>(m_device.Unit()));
        break;
      case SIM_EVENT_HANGUP:
        std::fprintf(stderr, "qx4400-sim: hanging up the line (fault)\n");
        m_pty.HangUp();
        return false;
    }
  }
  return true;
}

// Writes bytes to the host; false when the line would block (or failed).
bool Simulator::WriteToHost(std::span<const uint8_t> bytes, size_t& written) {
  const ssize_t n = write(m_pty.MasterFd(), bytes.data(), bytes.size());
  written = n > 0 ? static_cast<size_t>(n) : 0;
  return n >= 0;
}

// Writes what is due; true when the line would block. Behind an adapter the
// device's bytes go into the adapter as they cross the wire, and on to the
// host when the adapter releases them.
bool Simulator::WriteDue(int64_t nowUs) {
  for (;;) {
    const std::span<const uint8_t> due = m_line.Due(nowUs);
    if (due.empty()) break;
    size_t written = due.size();
    if (m_adapter.Passes()) {
      if (!WriteToHost(due, written))
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    } else {
      m_adapter.FromDevice(due, nowUs);
    }
    if (auto chunk = m_line.Written(written, nowUs)) m_device.OnChunkWritten(*chunk, nowUs);
  }
  if (m_adapter.Passes()) return false;
  for (;;) {
    const std::span<const uint8_t> released = m_adapter.ToHost(nowUs);
    if (released.empty()) return false;
    size_t written = 0;
    if (!WriteToHost(released, written))
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    m_adapter.Taken(written);
  }
}

// The host's bytes that the adapter has passed on by nowUs.
void Simulator::DeliverHostBytes(int64_t nowUs) {
  while (auto delivery = m_adapter.ToDevice(nowUs))
    m_device.OnBytes(delivery->bytes.data(), delivery->bytes.size(), delivery->arrivedUs);
}

// Longer than a wake-up is late on a busy or virtual machine.
constexpr int64_t kFrameEndSpinUs = 100;

int Simulator::Run() {
  uint8_t buffer[4096];
  for (;;) {
    int64_t nowUs = NowUs();
    if (m_linkDueUs <= nowUs) {
      m_linkDueUs = SIM_NEVER;
      if (int result = CreateLink(m_options.link, m_pty.SlavePath()); result != 0) {
        return Fail(m_options.link.c_str(), -result);
      }
      std::fprintf(stderr, "qx4400-sim: %s appeared\n", m_options.link.c_str());
    }
    DeliverHostBytes(nowUs);
    m_device.OnTime(nowUs);
    if (!HandleEvents()) return 0;
    const bool blocked = WriteDue(nowUs);
    if (RunsDone() && LineEmpty()) {
      Drain();
      return 0;
    }
    if (m_replugDue && LineEmpty()) {
      if (!Drain()) return 0;  // a signal
      if (int result = Replug(); result != 0) return result < 0 ? 0 : result;
      continue;
    }

    const int64_t wakeUs =
        std::min({m_device.NextDeadline(), blocked ? SIM_NEVER : m_line.NextDue(), m_linkDueUs,
                  blocked ? SIM_NEVER : m_adapter.NextUs()});
    // Microseconds: a paced line at 115200 baud moves a byte every 87 us.
    // The loop sleeps until then: waiting awake to be exact would take a
    // processor from the host under test, which costs it more than the
    // wake-up's lateness (the summary reports that lateness). Only the byte
    // that completes a frame is waited for awake, over the last stretch: the
    // host answers it, and a wake-up late by tens of microseconds there
    // would be charged to every exchange.
    const bool frameEnd =
        !blocked && wakeUs == m_line.NextDue() && m_line.NextEndsChunk() && m_options.baud > 0;
    if (frameEnd && wakeUs - nowUs <= kFrameEndSpinUs) {
      while (NowUs() < wakeUs) {
      }
      continue;
    }
    timespec timeout{};
    if (wakeUs != SIM_NEVER) {
      const int64_t waitUs =
          std::max<int64_t>(wakeUs - (frameEnd ? kFrameEndSpinUs : 0) - nowUs, 0);
      timeout.tv_sec = static_cast<time_t>(waitUs / 1'000'000);
      timeout.tv_nsec = static_cast<long>(waitUs % 1'000'000) * 1000;
    }
    pollfd fds[2] = {{m_signalFd, POLLIN, 0},
                     {m_pty.MasterFd(), static_cast<short>(POLLIN | (blocked ? POLLOUT : 0)), 0}};
    if (ppoll(fds, 2, wakeUs == SIM_NEVER ? nullptr : &timeout, nullptr) < 0 && errno != EINTR) {
      Fail("ppoll", errno);
      return 0;
    }
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      if (read(m_signalFd, &info, sizeof info) > 0) {
        std::fprintf(stderr, "qx4400-sim: %s, exiting\n",
                     strsignal(static_cast<int>(info.ssi_signo)));
      }
      return 0;
    }
    if (fds[1].revents & POLLIN) {
      const ssize_t count = read(m_pty.MasterFd(), buffer, sizeof buffer);
      nowUs = NowUs();
      if (count > 0 && m_adapter.Passes()) {
        m_device.OnBytes(buffer, static_cast<size_t>(count), nowUs);
      } else if (count > 0) {
        m_adapter.FromHost({buffer, static_cast<size_t>(count)}, nowUs);
      }
    }
  }
}

// Gives the host time to read the last bytes before the line goes. The
// terminal layer hands written bytes to the slave's queue a moment later, so
// first wait for them to show there. False when a signal came.
bool Simulator::Drain() {
  const int64_t startUs = NowUs();
  bool seen = false;
  while (NowUs() - startUs < DRAIN_US) {
    const bool unread = m_pty.UnreadBySlave() > 0;
    seen = seen || unread;
    if (!unread && (seen || NowUs() - startUs > ARRIVAL_US)) return true;
    pollfd fd{m_signalFd, POLLIN, 0};
    if (poll(&fd, 1, 5) > 0) return false;
  }
  return true;
}

// The unit is unplugged (its line and link go) and, --replug-after-run
// milliseconds later, a new one is plugged in on a new line under the same
// link. 0, -1 on a signal in between, or EXIT_SETUP.
int Simulator::Replug() {
  m_replugDue = false;
  if (!m_options.link.empty()) RemoveLink(m_options.link, m_pty.SlavePath());
  m_pty.HangUp();
  m_line = PacedLine(m_options.baud);
  m_adapter = SimAdapter(m_options.adapter, m_options.seed + m_device.Unit(), NowUs());
  m_device.OnUnitLeft();
  std::fprintf(stderr, "qx4400-sim: unit %llu unplugged\n",
               static_cast<unsigned long long>(m_device.Unit()));
  pollfd fd{m_signalFd, POLLIN, 0};
  if (poll(&fd, 1, m_options.replugAfterRunMs) != 0) return -1;
  m_linkDueUs = SIM_NEVER;
  if (int result = PlugIn(m_pty, m_options.link); result != 0) return result;
  m_device.OnUnitArrived();
  std::fprintf(stderr, "qx4400-sim: unit %llu plugged in as %s\n",
               static_cast<unsigned long long>(m_device.Unit()), m_pty.SlavePath().c_str());
  return 0;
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
    std::printf("qx4400-sim %s\n", kProgramVersion);
    return 0;
  }
  if (parsed != SIM_OPTIONS_OK) {
    std::fprintf(stderr, "qx4400-sim: %s\nTry 'qx4400-sim --help'.\n", error.c_str());
    return EXIT_USAGE;
  }

  // A paced byte is due every 87 us at 115200 baud; the default 50 us of
  // timer slack would make every wake-up late by up to that much; an
  // adapter releases bytes on 1 ms frames.
  if (options.baud > 0 || options.adapter.kind != AdapterKind::None)
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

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
  SimPty pty;
  const bool linkLater = options.appearAfterMs > 0;
  if (int result = PlugIn(pty, linkLater ? std::string() : options.link); result != 0) {
    return result;
  }

  Simulator simulator(options, pty, signalFd, NowUs());
  std::fprintf(stderr, "qx4400-sim: generation %d, address %d, identity \"%s\"%s\n",
               options.generation, options.address, simulator.Device().Identity().c_str(),
               options.baud > 0 ? ", paced" : "");
  if (!simulator.Adapter().Passes())
    std::fprintf(stderr, "qx4400-sim: behind a %s adapter\n", options.adapter.name.c_str());
  const int exitCode = simulator.Run();

  if (!options.link.empty()) RemoveLink(options.link, pty.SlavePath());
  pty.HangUp();
  close(signalFd);
  if (!options.dumpDir.empty()) {
    if (int result = WriteSummary(options.dumpDir, simulator.Device(), options); result != 0) {
      return Fail("summary.json", -result);
    }
  }
  return exitCode;
}
