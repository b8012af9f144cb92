// The device unplugged in every phase of a run: a simulated device in this
// process whose line hangs up (both sides of its pseudo-terminal closed, as
// when a USB adapter is pulled) at a chosen moment. qx4400-cli must end at
// once, saying the device was disconnected, rather than when the phase's
// timer runs out, and a device plugged in again under the same COM name must
// be usable at once.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ReliabilitySupport.h"
#include "sim/SimDevice.h"
#include "sim/SimPty.h"

namespace {

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The simulated device's state machine on a pseudo-terminal linked as a COM
// port. It hangs up as soon as `unplugWhen` holds, before it answers what
// it just received. `lostRequests` page requests are lost on the line once
// paging runs, so that the host spends resends.
class UnpluggableDevice {
 public:
  using Trigger = std::function<bool(const SimCounts&)>;

  UnpluggableDevice(const std::string& link, int generation, Trigger unplugWhen, int lostRequests)
      : m_unplugWhen(std::move(unplugWhen)), m_lostRequests(lostRequests) {
    SimOptions options;
    options.generation = generation;
    options.finishMs = 100;
    options.versions = DefaultSimVersions(generation);
    m_device = std::make_unique<SimDevice>(options);
    m_ok = m_pty.Open() == 0 && CreateLink(link, m_pty.SlavePath()) == 0;
    if (m_ok) m_thread = std::thread([this] { Run(); });
  }
  ~UnpluggableDevice() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  UnpluggableDevice(const UnpluggableDevice&) = delete;
  UnpluggableDevice& operator=(const UnpluggableDevice&) = delete;

  bool Ok() const { return m_ok; }
  bool Unplugged() const { return m_unplugged; }

 private:
  void Run() {
    uint8_t buffer[4096];
    while (!m_stop) {
      pollfd fd{m_pty.MasterFd(), POLLIN, 0};
      poll(&fd, 1, 5);
      const int64_t now = NowUs();
      if (fd.revents & POLLIN) {
        const ssize_t n = read(m_pty.MasterFd(), buffer, sizeof buffer);
        if (n > 0) m_device->OnBytes(buffer, static_cast<size_t>(n), now);
      }
      m_device->OnTime(now);
      if (m_unplugWhen(m_device->Counts())) {
        m_pty.HangUp();
        m_unplugged = true;
        return;
      }
      for (const SimChunk& chunk : m_device->TakeOutput()) {
        // Lost once paging runs: a loss in the handshake costs a resend of
        // the handshake's own, which has a budget of 5.
        const bool lost = chunk.pageRequest && m_lostRequests > 0 && Paging(m_device->Counts());
        if (lost)
          --m_lostRequests;
        else
          Write(chunk.bytes);
        m_device->OnChunkWritten(chunk, now);
      }
      m_device->TakeEvents();
    }
  }

  static bool Paging(const SimCounts& c) {
    return c.halfPagesWritten[PROC_ATMEGA] + c.halfPagesWritten[PROC_DSP] +
               c.halfPagesWritten[PROC_ARM] >=
           10;
  }

  void Write(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size() && !m_stop) {
      const ssize_t n = write(m_pty.MasterFd(), bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else {
        pollfd fd{m_pty.MasterFd(), POLLOUT, 0};
        poll(&fd, 1, 5);
      }
    }
  }

  Trigger m_unplugWhen;
  int m_lostRequests;
  std::unique_ptr<SimDevice> m_device;
  SimPty m_pty;
  bool m_ok = false;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_unplugged{false};
  std::thread m_thread;
};

// The processor of the DSP/ARM stage of a generation.
SimProcessor SecondProcessor(int generation) { return generation == 2 ? PROC_ARM : PROC_DSP; }

// Page requests lost before the DSP/ARM wait: each costs a resend, which
// shortens the wait; the hang-up must end it at once all the same. Room is
// left in the budget of 25 for a late answer or two on a loaded machine.
constexpr int kLostRequests = 16;

struct Phase {
  const char* name;
  const char* command;
  const char* target;
  std::function<bool(const SimCounts&, int generation)> unplugWhen;
  int lostRequests;
  rel::Anchor anchor;  // the device's last act before it goes
  double maxMs = 0;    // the end after the anchor, beyond the slack a loaded machine gets
};

const std::vector<Phase>& Phases() {
  using namespace rel;
  static const std::vector<Phase> phases = {
      {"searching", "program", "atmega", [](const SimCounts& c, int) { return c.search > 0; }, 0,
       kAtStart},
      {"handshake-atmega", "program", "atmega", [](const SimCounts& c, int) { return c.ack > 0; },
       0, kAtAck},
      {"handshake-dsp-arm", "program", "dsp",
       [](const SimCounts& c, int) { return c.programMode > 0; }, 0, kAtProgramMode},
      {"paging-atmega", "program", "atmega",
       [](const SimCounts& c, int) { return c.halfPagesWritten[PROC_ATMEGA] >= 100; }, 0,
       kAtLastNewPage},
      {"paging-dsp-arm", "program", "dsp",
       [](const SimCounts& c, int g) { return c.halfPagesWritten[SecondProcessor(g)] >= 300; }, 0,
       kAtLastNewPage},
      {"pause", "program", "auto",
       [](const SimCounts& c, int) { return c.stagesCompleted[PROC_ATMEGA] > 0; }, 0, kAtPause},
      {"dsp-arm-wait", "program", "dsp",
       [](const SimCounts& c, int g) { return c.stagesCompleted[SecondProcessor(g)] > 0; },
       kLostRequests, kAtDspWait},
      {"status-query", "status", "", [](const SimCounts& c, int) { return c.statusRequest > 0; }, 0,
       kAtRequest},
  };
  return phases;
}

using Case = rel::RowCase<Phase>;

struct Outcome {
  bool deviceOk = false;
  bool unplugged = false;
  rel::TimedRun run;
  rel::TimedRun again;  // status, with a device plugged in again
  std::string againLog;
};

Outcome RunCase(const Case& c, e2e::CScratch& scratch) {
  const Phase& phase = *c.row;
  const std::string port = "COM" + std::to_string(c.com);
  Outcome o;
  {
    UnpluggableDevice device(
        scratch.PortLink(port), c.generation,
        [&phase, &c](const SimCounts& counts) { return phase.unplugWhen(counts, c.generation); },
        phase.lostRequests);
    o.deviceOk = device.Ok();
    if (!o.deviceOk) return o;
    std::vector<std::string> args = {phase.command, "--port", port, "--json"};
    // This test, not qx4400-sim, holds the line's other end: to the loader
    // it is a real line, so a test build programs it only when told to.
    if (std::string(phase.command) == "program")
      args.insert(args.end(), {"--target", phase.target, "--allow-stand-in"});
    o.run = rel::RunTimedCli(args, scratch.Path() + "/cli-" + port, 120000);
    o.unplugged = device.Unplugged();
  }
  // Plugged in again: a new device under the same name answers at once.
  e2e::CSim sim(scratch, port);
  if (rel::StartSim(sim, {"--generation", std::to_string(c.generation)}) != 0) {
    o.againLog = "the device did not start again: " + sim.Err();
    return o;
  }
  o.again = rel::RunTimedCli({"status", "--port", port, "--json"},
                             scratch.Path() + "/again-" + port, 30000);
  sim.Stop();
  return o;
}

TEST(Unplug, EveryPhaseEndsAtOnceAndThePortWorksAgain) {
  e2e::CScratch scratch;
  ASSERT_TRUE(scratch.Ok());
  const auto results =
      rel::RunOnBothGenerations(Phases(), [&](const Case& c) { return RunCase(c, scratch); });

  for (const auto& [c, o] : results) {
    const Phase& phase = *c.row;
    SCOPED_TRACE(std::string(phase.name) + ", generation " + std::to_string(c.generation) + ": " +
                 o.run.Describe());
    ASSERT_TRUE(o.deviceOk) << "the pseudo-terminal could not be set up";
    EXPECT_TRUE(o.unplugged) << "the run ended before the phase was reached";
    EXPECT_FALSE(o.run.result.timedOut);
    EXPECT_EQ(o.run.result.signal, 0);
    EXPECT_EQ(o.run.result.exitCode, 1);
    // At once, not when the phase's timer runs out (up to 60 s in the wait).
    EXPECT_EQ(o.run.EndText(), "COM" + std::to_string(c.com) + ": the device was disconnected.");
    double took = 0;
    EXPECT_EQ(rel::EndTiming(o.run, phase.anchor, 0, phase.maxMs, &took), "");
    EXPECT_EQ(o.again.result.exitCode, 0)
        << "plugged in again: " << o.again.Describe() << o.againLog;
    EXPECT_NE(o.again.EndText().find("Voltage=3100  Tuning=42"), std::string::npos);
    std::printf("%-18s gen %d  %8.0f ms after %s\n", phase.name, c.generation, took,
                phase.anchor.name);
  }
}

}  // namespace
