// Pieces the serial tests share: a pseudo-terminal standing in for the
// device, a real UI thread with its queue, an observer that records what it
// is told, a hold for the monitoring thread, a temporary ports folder and a
// watchdog that ends a test that hangs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "line/TaskThread.h"
#include "serial/SerialPort.h"

namespace serialtest {

// How long a wait may take before the test counts as hung. Generous, since
// the sanitizer builds are slow; only a hang ever reaches it.
inline constexpr std::chrono::seconds kPatience{30};

// Ends the process when a test outlives its limit, naming the test.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : m_thread([this, limit] {
          std::unique_lock<std::mutex> lock(m_mutex);
          if (m_cv.wait_for(lock, limit, [this] { return m_done; })) return;
          const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
          std::fprintf(stderr, "watchdog: %s hung\n", info ? info->name() : "a test");
          std::fflush(stderr);
          std::_Exit(3);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;
  std::thread m_thread;
};

// Waits until pred() holds; false when it did not within kPatience.
inline bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A UI thread: runs posted work in order, one item at a time; what is left
// at the end refers to finished tests and is dropped.
class UiLoop {
 public:
  void Post(std::function<void()> fn) { m_thread.Queue(std::move(fn)); }
  // Runs fn on the UI thread and waits for it.
  void Call(const std::function<void()>& fn) {
    std::promise<void> done;
    Post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  TaskThread m_thread;
};

// One call the observer received: a chunk of bytes, or the line lost.
struct LineEvent {
  std::string bytes;
  int lost = -1;  // OnLineLost's errno; -1 for a chunk
  bool operator==(const LineEvent&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LineEvent& e) {
  if (e.lost >= 0) return os << "{lost " << e.lost << "}";
  os << "{";
  for (unsigned char c : e.bytes) os << ' ' << std::hex << static_cast<int>(c) << std::dec;
  return os << " }";
}

inline LineEvent Chunk(const std::string& bytes) { return {bytes, -1}; }
inline LineEvent Lost(int error) { return {"", error}; }

// The observer: records what it is told; rings reach only live ports.
class TestObserver : public LineObserver {
 public:
  explicit TestObserver(UiLoop& ui) : m_ui(ui) {}

  void RingDoorbell(ByteLink& port) override {
    ++rings;
    m_ui.Post([this, p = &port] {
      if (live.count(p) != 0) p->DeliverPending();
    });
  }
  void OnBytes(const uint8_t* bytes, size_t count) override {
    const std::string chunk(reinterpret_cast<const char*>(bytes), count);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_events.push_back(Chunk(chunk));
      m_received += chunk;
    }
    if (onBytes) onBytes(chunk);
  }
  void OnLineLost(int error) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back(Lost(error));
  }

  std::vector<LineEvent> Events() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  // Every byte received, in order.
  std::string Received() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
  }
  size_t EventCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
    m_received.clear();
  }
  bool WaitForBytes(size_t count) {
    return Eventually([&] { return Received().size() >= count; });
  }
  bool WaitForEvents(size_t count) {
    return Eventually([&] { return EventCount() >= count; });
  }

  std::function<void(const std::string&)> onBytes;  // runs on the UI thread
  std::set<ByteLink*> live;                         // UI thread only
  std::atomic<int> rings{0};

 private:
  UiLoop& m_ui;
  std::mutex m_mutex;
  std::vector<LineEvent> m_events;
  std::string m_received;
};

inline int BytesWaiting(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// A pseudo-terminal pair; the test plays the device on the master side.
class Pty {
 public:
  Pty() {
    int slave = -1;
    if (openpty(&m_master, &slave, nullptr, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "openpty failed";
      return;
    }
    path = ttyname(slave);
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);  // nothing echoes before the port takes over
    tcsetattr(slave, TCSANOW, &t);
    close(slave);
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int Master() const { return m_master; }
  void CloseMaster() {
    if (m_master >= 0) close(m_master);
    m_master = -1;
  }
  void Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
      if (n > 0)
        done += static_cast<size_t>(n);
      else
        Poll(POLLOUT);
    }
  }
  // Reads exactly n bytes from the master.
  std::string Read(size_t n) {
    std::string got;
    while (got.size() < n) {
      char c;
      if (read(m_master, &c, 1) == 1)
        got += c;
      else
        Poll(POLLIN);
    }
    return got;
  }
  // Everything the slave side sent so far: a sentinel written through a new
  // opening of the slave (the port must have let go) marks the end.
  std::string SentSoFar() {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
      ADD_FAILURE() << "cannot reopen " << path;
      return {};
    }
    const char sentinel = '~';
    EXPECT_EQ(write(fd, &sentinel, 1), 1);
    std::string got;
    for (;;) {
      const std::string c = Read(1);
      if (c[0] == sentinel) break;
      got += c;
    }
    close(fd);
    return got;
  }

  std::string path;

 private:
  void Poll(short events) {
    pollfd p{m_master, events, 0};
    poll(&p, 1, 10);
  }
  int m_master = -1;
};

// Holds the monitoring thread the first time it reaches a hook point, until
// Release(n); the thread then goes on once n bytes wait at the device, so
// that everything the test did meanwhile is ready at the same moment. Later
// passes are counted, not held.
class ThreadHold {
 public:
  explicit ThreadHold(SerialHookPoint point) : m_point(point) {}

  std::function<void(SerialHookPoint, int)> Hook() {
    return [this](SerialHookPoint point, int fd) {
      std::unique_lock<std::mutex> lock(m_mutex);
      if (point != m_point) return;
      ++m_passes;
      m_cv.notify_all();
      if (m_used) return;
      m_used = true;
      m_held = true;
      m_cv.notify_all();
      m_cv.wait(lock, [this] { return m_released; });
      const int want = m_bytes;
      lock.unlock();
      while (BytesWaiting(fd) < want) std::this_thread::sleep_for(std::chrono::microseconds(100));
    };
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kPatience, [this] { return m_held; });
  }
  // Waits until the thread has come to the hook point n times in all.
  bool WaitPasses(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, kPatience, [&] { return m_passes >= n; });
  }
  void Release(int bytesWaiting) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bytes = bytesWaiting;
      m_released = true;
    }
    m_cv.notify_all();
  }

 private:
  SerialHookPoint m_point;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_used = false, m_held = false, m_released = false;
  int m_bytes = 0;
  int m_passes = 0;
};

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qx4400-XXXXXX").string();
    path = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// A ports folder that alone maps the COM names while it lives.
class PortsFolder : public TempDir {
 public:
  PortsFolder() { setenv("QX4400_PORTS_DIR", path.c_str(), 1); }
  ~PortsFolder() { unsetenv("QX4400_PORTS_DIR"); }
  void Link(int number, const std::string& target) {
    const auto entry = std::filesystem::path(path) / ("COM" + std::to_string(number));
    std::error_code ec;
    std::filesystem::remove(entry, ec);
    std::filesystem::create_symlink(target, entry);
  }
  void Unlink(int number) {
    std::filesystem::remove(std::filesystem::path(path) / ("COM" + std::to_string(number)));
  }
};

// A port on the UI thread of a recording observer, with COM1 mapped to a
// pseudo-terminal.
class PortFixture : public ::testing::Test {
 protected:
  explicit PortFixture(std::chrono::seconds limit = std::chrono::seconds(90)) : watchdog(limit) {
    folder.Link(1, pty.path);
    Renew();
  }
  ~PortFixture() override {
    ui.Call([&] { Drop(); });
  }

  // A new port object in place of the current one, on the UI thread.
  void Renew() {
    ui.Call([&] {
      Drop();
      port = std::make_unique<CSerialPort>(CurrentPortMap());
      observer.live.insert(port.get());
    });
  }
  LinkResult OpenWith(const std::string& name, const LineSettings& line) {
    LinkResult result;
    ui.Call([&] { result = port->Open(&observer, name, line); });
    return result;
  }
  int Open(const std::string& name = "COM1") { return OpenWith(name, kLoaderLine).code; }
  int Queue(const std::string& text) {
    int rc = 1;
    ui.Call([&] { rc = port->QueueString(text.c_str()); });
    return rc;
  }
  void Close() {
    ui.Call([&] { port->Close(); });
  }
  bool WaitClosed() {
    return Eventually([&] { return port->IsOpen() == 0; });
  }
  // Holds the monitoring thread at `point` from the next Open on. The hold
  // lives as long as the fixture, so it outlives every thread that uses it.
  ThreadHold& HoldAt(SerialHookPoint point) {
    ThreadHold& hold = *holds.emplace_back(std::make_unique<ThreadHold>(point));
    ui.Call([&] { port->SetTestHook(hold.Hook()); });
    return hold;
  }
  // Opens COM1 and holds the thread before its first wait, after the purge
  // that starts it: what the device sends from now on is read.
  ThreadHold& OpenHeld() {
    ThreadHold& hold = HoldAt(SerialHookPoint::BeforeWait);
    EXPECT_EQ(Open("COM1"), 0);
    EXPECT_TRUE(hold.WaitHeld());
    return hold;
  }

  Watchdog watchdog;
  PortsFolder folder;
  Pty pty;
  UiLoop ui;
  TestObserver observer{ui};
  std::vector<std::unique_ptr<ThreadHold>> holds;  // outlive the port
  std::unique_ptr<CSerialPort> port;

 private:
  void Drop() {
    observer.live.erase(port.get());
    port.reset();
  }
};

}  // namespace serialtest
