// A station's surroundings in virtual time: timers on one clock, and lines
// whose far end is the simulated device's state machine, so a unit's whole
// programming run takes no real time. Ports appear and go through a ports
// folder of links to plain files (the station watches that folder).
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ManualUiThread.h"
#include "line/LineLoop.h"
#include "sim/SimDevice.h"
#include "sim/SimOptions.h"

class VirtualLoop;

class SimLink : public ByteLink {
 public:
  SimLink(VirtualLoop& loop) : m_loop(loop) {}
  ~SimLink() override;
  LinkResult OpenLine(LineObserver* observer, const std::string& name) override;
  void Close() override {
    m_open = false;
    m_pending.clear();
  }
  int IsOpen() const override { return m_open ? 1 : 0; }
  int QueueBytes(const uint8_t* bytes, int count) override;
  int SendQueued() override { return 0; }
  void DeliverPending() override {}
  // What the line says it added to each exchange; a test sets it (the
  // virtual line itself adds nothing).
  std::vector<float> exchangeDelaysMs;
  std::vector<float> ExchangeDelays() override { return exchangeDelaysMs; }

  // Hands what the device sent by nowUs to the observer; the time of the
  // next chunk (INT64_MAX for none).
  void Deliver(int64_t nowUs);
  int64_t NextDue() const;
  void Take(std::vector<SimChunk> chunks) {
    for (SimChunk& chunk : chunks) m_pending.push_back(std::move(chunk));
  }
  // The unit was pulled out: an open line is lost.
  void Unplugged();
  const std::string& Name() const { return m_name; }

 private:
  SimDevice* Device() const;
  VirtualLoop& m_loop;
  LineObserver* m_observer = nullptr;
  std::string m_name;
  bool m_open = false;
  std::vector<SimChunk> m_pending;
};

class VirtualLoop : public LineLoop {
 public:
  explicit VirtualLoop(std::filesystem::path portsDir) : m_portsDir(std::move(portsDir)) {
    std::filesystem::create_directories(m_portsDir);
    m_nodes = m_portsDir / "nodes";
    std::filesystem::create_directories(m_nodes);
  }

  // --- the bench ---
  // A unit on `port` (the port appears with it unless it is there already).
  SimDevice& Plug(const std::string& port, SimOptions options = Defaults(1)) {
    m_bench[port] = std::make_unique<SimDevice>(options, nowUs);
    const auto node = m_nodes / port;
    if (!std::filesystem::exists(node)) {
      std::FILE* f = std::fopen(node.c_str(), "w");
      if (f != nullptr) std::fclose(f);
    }
    std::error_code ignored;
    std::filesystem::create_symlink(node, m_portsDir / port, ignored);
    return *m_bench[port];
  }
  // The unit and its port are gone (a USB adapter pulled out).
  void Unplug(const std::string& port) {
    m_bench[port].reset();
    std::filesystem::remove(m_portsDir / port);
    for (SimLink* link : m_links)
      if (link->Name() == port) link->Unplugged();
  }
  SimDevice* DeviceOn(const std::string& port) {
    auto it = m_bench.find(port);
    return it == m_bench.end() ? nullptr : it->second.get();
  }
  static SimOptions Defaults(int generation) {
    SimOptions options;
    options.generation = generation;
    options.versions = DefaultSimVersions(generation);
    return options;
  }
  PortMap Map() const { return PortMap{m_portsDir.string(), false}; }

  // --- time ---
  int64_t nowUs = 0;
  // Runs everything due within ms, in time order.
  void Advance(int64_t ms) {
    m_ui.RunPending();
    const int64_t end = nowUs + ms * 1000;
    for (;;) {
      int64_t next = INT64_MAX;
      for (auto& [host, unused] : m_hosts) next = std::min(next, host->NextDue());
      for (SimLink* link : m_links) next = std::min(next, link->NextDue());
      for (auto& [port, device] : m_bench)
        if (device) next = std::min(next, device->NextDeadline());
      if (next > end) break;
      nowUs = std::max(nowUs, next);
      for (auto& [port, device] : m_bench)
        if (device) {
          device->OnTime(nowUs);
          device->TakeEvents();
          // What the device says of its own accord (its report when it is done).
          std::vector<SimChunk> said = device->TakeOutput();
          for (SimLink* link : m_links)
            if (link->Name() == port && link->IsOpen()) link->Take(std::move(said));
        }
      for (SimLink* link : std::vector<SimLink*>(m_links)) link->Deliver(nowUs);
      for (auto& [host, unused] : std::map<Timers*, int>(m_hosts)) {
        if (m_hosts.count(host) != 0) host->Fire(nowUs);
      }
    }
    nowUs = end;
  }

  // --- LineLoop ---
  std::unique_ptr<TimerHost> NewTimers(std::function<void(unsigned id)> onTimer) override {
    return std::make_unique<Timers>(*this, std::move(onTimer));
  }
  UiThread& Ui() override { return m_ui; }
  void WatchReadable(int, std::function<void()>) override {}  // the rescan timer looks
  void EnableWatch(bool) override {}
  Clock::time_point Now() const override {
    return Clock::time_point(std::chrono::microseconds(nowUs));
  }
  std::unique_ptr<ByteLink> NewLink(const PortMap&) override {
    return std::make_unique<SimLink>(*this);
  }

  void AddLink(SimLink* link) { m_links.push_back(link); }
  void RemoveLink(SimLink* link) { std::erase(m_links, link); }

 private:
  class Timers : public TimerHost {
   public:
    Timers(VirtualLoop& loop, std::function<void(unsigned)> onTimer)
        : m_loop(loop), m_onTimer(std::move(onTimer)) {
      m_loop.m_hosts[this] = 0;
    }
    ~Timers() override { m_loop.m_hosts.erase(this); }
    void SetTimer(unsigned id, unsigned ms) override {
      m_running[id] = {int64_t{ms} * 1000, m_loop.nowUs + int64_t{ms} * 1000};
    }
    void KillTimer(unsigned id) override { m_running.erase(id); }
    int64_t NextDue() const {
      int64_t next = INT64_MAX;
      for (auto& [id, t] : m_running) next = std::min(next, t.due);
      return next;
    }
    // Fires what is due at nowUs, each timer once.
    void Fire(int64_t nowUs) {
      std::vector<unsigned> due;
      for (auto& [id, t] : m_running)
        if (t.due <= nowUs) due.push_back(id);
      for (unsigned id : due) {
        auto it = m_running.find(id);
        if (it == m_running.end() || it->second.due > nowUs) continue;
        // A zero period fires once per step, not forever in one.
        it->second.due = nowUs + std::max<int64_t>(it->second.period, 1);
        m_onTimer(id);
        if (m_loop.m_hosts.count(this) == 0) return;  // the handler ended its owner
      }
    }

   private:
    struct Entry {
      int64_t period;
      int64_t due;
    };
    VirtualLoop& m_loop;
    std::function<void(unsigned)> m_onTimer;
    std::map<unsigned, Entry> m_running;
  };

  // Work posted on the loop's own thread runs at once; work posted from
  // another thread (a lookup's answer) waits for the next Advance.
  class ImmediateUi : public ManualUiThread {
   public:
    void Post(std::function<void()> fn) override {
      if (std::this_thread::get_id() == m_owner)
        fn();
      else
        ManualUiThread::Post(std::move(fn));
    }

   private:
    const std::thread::id m_owner = std::this_thread::get_id();
  };

  std::filesystem::path m_portsDir;
  std::filesystem::path m_nodes;
  std::map<std::string, std::unique_ptr<SimDevice>> m_bench;  // the unit on each port
  std::map<Timers*, int> m_hosts;
  std::vector<SimLink*> m_links;
  ImmediateUi m_ui;
};

inline SimLink::~SimLink() { m_loop.RemoveLink(this); }

inline SimDevice* SimLink::Device() const { return m_loop.DeviceOn(m_name); }

inline LinkResult SimLink::OpenLine(LineObserver* observer, const std::string& name) {
  m_loop.RemoveLink(this);
  m_loop.AddLink(this);
  m_name = name;
  m_pending.clear();
  if (Device() == nullptr) {
    m_open = false;
    return {-2, ENOENT, name + ": No such file or directory", "open", ""};
  }
  m_observer = observer;
  m_open = true;
  return {};
}

inline int SimLink::QueueBytes(const uint8_t* bytes, int count) {
  if (!m_open) return -19;
  if (SimDevice* device = Device()) {
    device->OnBytes(bytes, static_cast<size_t>(count), m_loop.nowUs);
    for (SimChunk& chunk : device->TakeOutput()) m_pending.push_back(std::move(chunk));
  }
  return 0;
}

inline int64_t SimLink::NextDue() const {
  int64_t next = INT64_MAX;
  for (const SimChunk& chunk : m_pending) next = std::min(next, chunk.dueUs);
  return next;
}

inline void SimLink::Deliver(int64_t nowUs) {
  while (m_open && !m_pending.empty() && m_pending.front().dueUs <= nowUs) {
    SimChunk chunk = std::move(m_pending.front());
    m_pending.erase(m_pending.begin());
    if (SimDevice* device = Device()) device->OnChunkWritten(chunk, nowUs);
    m_observer->OnBytes(chunk.bytes.data(), chunk.bytes.size());
    if (SimDevice* device = Device())
      for (SimChunk& more : device->TakeOutput()) m_pending.push_back(std::move(more));
  }
}

inline void SimLink::Unplugged() {
  m_pending.clear();
  if (!m_open) return;
  m_open = false;
  if (m_observer != nullptr) m_observer->OnLineLost(EIO);
}
