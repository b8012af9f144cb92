// One serial port with its monitoring thread. Received bytes reach the owner
// synchronously on the owner's UI thread, in the chunks that read() returns.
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

struct termios;

// Line-event bits of the enabled mask.
inline constexpr uint32_t EV_RXCHAR = 0x0001;
inline constexpr uint32_t EV_RXFLAG = 0x0002;
inline constexpr uint32_t EV_CTS = 0x0008;
inline constexpr uint32_t EV_BREAK = 0x0040;
inline constexpr uint32_t EV_ERR = 0x0080;
inline constexpr uint32_t EV_RING = 0x0100;
// Every bit a line-event mask may carry; others are refused.
inline constexpr uint32_t EV_ALL = 0x1FFF;

// Where the test seam may hold the monitoring thread.
enum class SerialHookPoint {
  BeforeWait,       // before each wait for the stop, the line and the send
  BeforeSendPurge,  // a send was picked: before the purge that precedes the write
};

// Device time limits in milliseconds. Reads never block on Linux; the write
// limits bound how long a write waits for the device to take the frame.
struct CommTimeouts {
  uint32_t ReadIntervalTimeout;
  uint32_t ReadTotalTimeoutMultiplier;
  uint32_t ReadTotalTimeoutConstant;
  uint32_t WriteTotalTimeoutMultiplier;
  uint32_t WriteTotalTimeoutConstant;
};

class CSerialPort : public ByteLink {
 public:
  // Names are looked up in `ports`, which the program reads once at start-up.
  explicit CSerialPort(PortMap ports = {});
  ~CSerialPort() override;
  CSerialPort(const CSerialPort&) = delete;
  CSerialPort& operator=(const CSerialPort&) = delete;

  // 0, -2 (cannot be opened) or -17 (no monitoring thread).
  int Open(CSerialOwner* owner, std::string portName, int baud, char parity, int dataBits,
           int stopBits, uint32_t eventMask, int sendBufferSize);
  // Open at 115200 8N1 with the line events RXCHAR and CTS and a 512-byte
  // send buffer; the text names the device and the cause of a failure.
  LinkResult OpenLine(CSerialOwner* owner, const std::string& name) override;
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

  void ResetTurnarounds() override;
  std::vector<float> Turnarounds() override;

  // UI thread: hand the notifications that the monitoring thread is waiting
  // on (if any) to the owner, then release the thread.
  void DeliverPending() override;

  // The last mode text formatted by Open.
  const std::string& ModeText() const { return m_szMode; }
  // errno of the last failed opening or device failure.
  int LastError() const { return m_nLastError; }

  // Sees every frame handed to the queue operations, on the calling thread,
  // whether or not it will be written: a trace of what the host sent.
  void SetQueueMonitor(std::function<void(const uint8_t*, int)> monitor) {
    m_queueMonitor = std::move(monitor);
  }

  // Test seam: runs on the monitoring thread at the hook points, with the
  // device descriptor. Set it only while no monitoring thread runs.
  void SetTestHook(std::function<void(SerialHookPoint, int)> hook) { m_testHook = std::move(hook); }

 private:
  std::function<void(const uint8_t*, int)> m_queueMonitor;
  enum class MailState { Empty, Posted, Taken };
  struct Notification {
    uint32_t message;
    uint32_t wParam;
    int32_t lParam;
  };
  // What one hand-over carries: line notifications, then received bytes.
  static constexpr size_t kChunkSize = 512;
  static constexpr size_t kMaxNotes = 8;
  struct Mail {
    Notification notes[kMaxNotes];
    size_t noteCount = 0;
    uint8_t bytes[kChunkSize];
    size_t byteCount = 0;
  };
  // Linux stand-ins for the configuration steps; each returns 0 or errno.
  struct ConfigStep {
    const char* name;
    int (CSerialPort::*run)(int fd, uint32_t eventMask);
  };

  static void MonitorThread(CSerialPort* port);
  int StartThread();
  void StopThread();
  void ShowPortError(const char* operation, int error);
  int SetTimeoutsStep(int fd, uint32_t eventMask);
  int SetMaskStep(int fd, uint32_t eventMask);
  int GetStateStep(int fd, uint32_t eventMask);
  int BuildStateStep(int fd, uint32_t eventMask);
  int SetStateStep(int fd, uint32_t eventMask);
  // Thread steps: false when the device failed.
  bool OnLineEvent(int fd);
  bool DrainInput(int fd);
  void RaiseStop();
  bool SendPending(int fd);
  bool WriteFrame(int fd);
  // Adds a notification to the next hand-over.
  void AddNote(uint32_t message, uint32_t wParam);
  // Hands the notes added and `count` bytes of m_rxChunk to the owner and
  // waits until it has handled them; false when Open or destruction
  // abandoned the wait.
  bool Post(size_t count);
  bool Notify(uint32_t message, uint32_t wParam);
  bool DeviceFailed(int error);
  // Gives the adapter its own latency back, then closes.
  void CloseLine(int fd);
  void Hook(SerialHookPoint point, int fd);

  PortMap m_portMap;
  std::unique_ptr<termios> m_commState;
  std::thread m_pThread;
  std::mutex m_lock;
  std::atomic<int> m_bThreadRunning{0};
  int m_hStopEvent = -1;  // eventfd; the first wake-up source
  // Raised with the stop event; the drain loop looks at it after every byte
  // without a system call.
  std::atomic<bool> m_bStopRaised{false};
  // The device descriptor (>= 0), or one of the two states below. The
  // device itself is the line-event source: input waiting wakes the thread.
  static constexpr int PORT_NONE = -1;
  static constexpr int PORT_INVALID = -2;
  std::atomic<int> m_hPort{PORT_NONE};
  int m_hSendEvent = -1;  // eventfd; the last wake-up source
  CommTimeouts m_timeouts{};
  CSerialOwner* m_pNotifyWnd = nullptr;
  int32_t m_nPortId = 0;
  std::unique_ptr<uint8_t[]> m_pSendBuffer;
  uint32_t m_dwEventMask = 0;
  int32_t m_nSendBufferSize = 0;
  int32_t m_nSendCount = 0;
  size_t m_nLastWritten = 0;  // bytes of the last frame written; thread only
  // Frames queued, and queued frames the thread has written; under m_lock.
  uint64_t m_nFramesQueued = 0;
  uint64_t m_nFramesWritten = 0;
  std::string m_szMode;
  uint32_t m_dwCommMask = 0;  // the mask the device took (what GetCommMask gives)
  std::atomic<int> m_nLastError{0};
  // The step of the last opening that failed ("" when none did).
  const char* m_failedOpenStep = "";
  // This opening set the adapter to low latency; the close clears it again.
  bool m_lowLatency = false;

  // The gate of synchronous delivery: one notification at a time.
  std::mutex m_gateMutex;
  std::condition_variable m_gateCv;
  MailState m_mailState = MailState::Empty;
  Mail m_mail{};
  // Monitoring thread only: notes waiting for the next hand-over, and the
  // buffer that read() fills.
  Notification m_notes[kMaxNotes] = {};
  size_t m_noteCount = 0;
  uint8_t m_rxChunk[kChunkSize] = {};
  uint64_t m_nMailSeq = 0;
  bool m_bAbandon = false;

  std::function<void(SerialHookPoint, int)> m_testHook;

  // Turnarounds, under m_lock: taken where the thread reads and writes
  // anyway, into a ring allocated once.
  static constexpr size_t kMaxTurnarounds = 4096;
  std::unique_ptr<float[]> m_turnarounds;
  size_t m_turnaroundCount = 0;  // since the reset; the ring keeps the newest
  std::chrono::steady_clock::time_point m_lastRead{};
  bool m_awaitingAnswer = false;  // bytes were read since the last write began
};
