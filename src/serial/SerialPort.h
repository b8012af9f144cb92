// One serial port with its monitoring thread. Received bytes reach the
// observer synchronously on its UI thread, in the chunks that read() returns.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "serial/ByteLink.h"
#include "serial/PortNames.h"
#include "serial/SerialDevice.h"

// Where the test seam may hold the monitoring thread.
enum class SerialHookPoint {
  BeforeWait,       // before each wait for the stop, the line and the send
  BeforeSendPurge,  // a send was picked: before the purge that precedes the write
};

class CSerialPort : public ByteLink {
 public:
  // Names are looked up in `ports`, which the program reads once at start-up.
  explicit CSerialPort(PortMap ports = {});
  ~CSerialPort() override;
  CSerialPort(const CSerialPort&) = delete;
  CSerialPort& operator=(const CSerialPort&) = delete;

  // Opens a port by name at `line` and starts its monitoring thread. The
  // code is 0, SERIAL_OPEN_FAILED or SERIAL_NO_THREAD; the text names the
  // device and the cause. A configuration step that fails leaves the line
  // open as it is, with the step and a warning in the result.
  LinkResult Open(LineObserver* observer, const std::string& name, const LineSettings& line);
  // Open at the loader's line, kLoaderLine.
  LinkResult OpenLine(LineObserver* observer, const std::string& name) override;
  // Asks the monitoring thread to stop; returns at once. Bytes already
  // waiting in a drain under way are still delivered.
  void Close() override;
  // 1 while the monitoring thread runs.
  int IsOpen() const override;
  bool Closing() const override;
  // 0, or -19 before any Open.
  int QueueBytes(const uint8_t* bytes, int count) override;
  int QueueString(const char* text);
  // 1 while the monitoring thread runs and has not yet written the frame
  // queued last: a program that ends after its last frame waits for this.
  int SendQueued() override;
  bool WaitSent(std::chrono::milliseconds limit) override;

  void ResetTurnarounds() override;
  std::vector<float> Turnarounds() override;
  std::vector<float> ExchangeDelays() override;

  // UI thread: hand what the monitoring thread is waiting on (if anything)
  // to the observer, then release the thread.
  void DeliverPending() override;

  // The mode text of the last Open.
  const std::string& ModeText() const { return m_mode; }
  // errno of the last failed opening or device failure.
  int LastError() const { return m_lastError; }

  // Sees every frame handed to the queue operations, on the calling thread,
  // whether or not it will be written: a trace of what the host sent.
  void SetQueueMonitor(std::function<void(const uint8_t*, int)> monitor) {
    m_queueMonitor = std::move(monitor);
  }

  // Test seam: runs on the monitoring thread at the hook points, with the
  // device descriptor. Set it only while no monitoring thread runs.
  void SetTestHook(std::function<void(SerialHookPoint, int)> hook) { m_testHook = std::move(hook); }

 private:
  enum class MailState { Empty, Posted, Taken };
  // One hand-over: received bytes, or the line lost.
  static constexpr size_t kChunkSize = 512;
  struct Mail {
    uint8_t bytes[kChunkSize];
    size_t byteCount = 0;
    bool lost = false;
    int error = 0;
  };
  // The largest frame a queue operation takes.
  static constexpr size_t kSendBufferSize = 512;

  static void MonitorThread(CSerialPort* port);
  int StartThread();
  void StopThread();
  // Thread steps: false when the device failed.
  bool DrainInput(int fd);
  bool DrainAfterStop(int fd);
  // One read into m_rxChunk, under the lock; read()'s result and errno.
  ssize_t ReadChunk(int fd, size_t want, int& error);
  void RaiseStop();
  bool SendPending(int fd);
  // The UI thread: raise the send that a handler's queueing held back.
  void RaiseDeferredSend();
  bool WriteFrame(int fd);
  // Hands `count` bytes of m_rxChunk (or the line lost) to the observer
  // without waiting; false when Open or destruction abandoned the gate.
  bool Post(size_t count, bool lost = false);
  // Waits until the observer has handled the hand-over that is out, if one
  // is; false when Open or destruction abandoned the wait.
  bool AwaitRelease();
  // Waits a moment awake for hand-over `seq` to be finished, when that is
  // cheaper than sleeping.
  void SpinAtGate(uint64_t seq);
  bool DeviceFailed(int error);
  // Gives the adapter its own latency back, then closes.
  void CloseLine(int fd);
  void Hook(SerialHookPoint point, int fd);

  PortMap m_map;
  std::function<void(const uint8_t*, int)> m_queueMonitor;
  termios m_settings{};  // the line as the last Open set it
  std::thread m_thread;
  std::mutex m_lock;
  std::condition_variable m_sentCv;  // a queued frame was written
  std::atomic<int> m_running{0};
  int m_stopEvent = -1;  // eventfd; the first wake-up source
  // Raised with the stop event; the drain loop looks at it after every read
  // without a system call.
  std::atomic<bool> m_stopRaised{false};
  // The device descriptor (>= 0), or one of the two states below. The
  // device is the second wake-up source: input waiting wakes the thread.
  static constexpr int kNoDevice = -1;    // never opened
  static constexpr int kLostDevice = -2;  // opening failed, or the line stopped
  std::atomic<int> m_fd{kNoDevice};
  int m_sendEvent = -1;  // eventfd; the last wake-up source
  LineObserver* m_observer = nullptr;
  std::unique_ptr<uint8_t[]> m_sendBuffer;
  size_t m_sendCount = 0;
  size_t m_lastWritten = 0;  // bytes of the last frame written; thread only
  // Frames queued, and queued frames the thread has written; under m_lock.
  uint64_t m_framesQueued = 0;
  uint64_t m_framesWritten = 0;
  std::string m_mode;
  std::atomic<int> m_lastError{0};
  // This opening set the adapter to low latency; the close clears it again.
  bool m_lowLatency = false;

  // The gate of synchronous delivery: one hand-over at a time.
  std::mutex m_gateMutex;
  std::condition_variable m_gateCv;
  MailState m_mailState = MailState::Empty;
  Mail m_mail{};
  uint64_t m_mailSeq = 0;
  // The last hand-over the UI thread finished, for a wait that spins.
  std::atomic<uint64_t> m_releasedSeq{0};
  // The monitoring thread may spin at the gate: more than one processor.
  bool m_maySpin = false;
  bool m_abandon = false;
  // The stop was raised before the last hand-over was finished.
  bool m_stopBeforeRelease = false;
  // Monitoring thread only: a hand-over was posted and not yet awaited.
  bool m_handOverOut = false;
  // The thread running a handler, and a frame it queued there: the send is
  // raised when the handler has returned.
  std::atomic<std::thread::id> m_deliveringThread{};
  bool m_sendDeferred = false;
  // Monitoring thread only: the buffer that read() fills.
  uint8_t m_rxChunk[kChunkSize] = {};

  std::function<void(SerialHookPoint, int)> m_testHook;

  // Turnarounds, under m_lock: taken where the thread reads and writes
  // anyway, into a ring allocated once.
  static constexpr size_t kMaxTurnarounds = 4096;
  std::unique_ptr<float[]> m_turnarounds;
  size_t m_turnaroundCount = 0;  // since the reset; the ring keeps the newest
  std::chrono::steady_clock::time_point m_lastRead{};
  bool m_awaitingAnswer = false;  // bytes were read since the last write began
  // Exchange delays, under m_lock, in a ring like the turnarounds.
  std::unique_ptr<float[]> m_exchangeDelays;
  size_t m_exchangeDelayCount = 0;
  std::chrono::steady_clock::time_point m_writeStart{};
  size_t m_writeBytes = 0;      // of the write that began at m_writeStart; 0: none yet
  size_t m_readSinceWrite = 0;  // bytes read since then
};
