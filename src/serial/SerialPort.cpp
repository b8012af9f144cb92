#include "serial/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "serial/PortNames.h"
#include "serial/SerialDevice.h"

namespace {

constexpr uint32_t kTimeoutMs = 1000;
// Every notification and the warning box carry port 1, whatever the name.
constexpr int32_t kPortId = 1;

// Line-event notifications in the order they are sent; the drain comes last.
struct LineNotification {
  uint32_t bit;
  uint32_t message;
};
constexpr LineNotification kLineNotifications[] = {
    {EV_CTS, WM_SERIAL_CTS},   {EV_RXFLAG, WM_SERIAL_RXFLAG}, {EV_BREAK, WM_SERIAL_BREAK},
    {EV_ERR, WM_SERIAL_ERROR}, {EV_RING, WM_SERIAL_RING},
};

int NewEvent() { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void RaiseEvent(int fd) {
  const uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void LowerEvent(int fd) {
  uint64_t value = 0;
  while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

void CloseEvent(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

CSerialPort::CSerialPort(PortMap ports)
    : m_portMap(std::move(ports)),
      m_commState(std::make_unique<termios>()),
      m_turnarounds(std::make_unique<float[]>(kMaxTurnarounds)) {}

CSerialPort::~CSerialPort() {
  StopThread();
  const int fd = m_hPort.load();
  if (fd >= 0) CloseLine(fd);  // opened, but no thread took it over
  CloseEvent(m_hStopEvent);
  CloseEvent(m_hSendEvent);
}

int CSerialPort::Open(CSerialOwner* owner, std::string portName, int baud, char parity,
                      int dataBits, int stopBits, uint32_t eventMask, int sendBufferSize) {
  StopThread();

  char mode[80];
  std::snprintf(mode, sizeof mode, "baud=%d parity=%c data=%d stop=%d", baud, parity, dataBits,
                stopBits);
  m_szMode = mode;

  CloseEvent(m_hSendEvent);
  CloseEvent(m_hStopEvent);
  m_hSendEvent = NewEvent();
  m_hStopEvent = NewEvent();
  m_bStopRaised = false;

  m_pNotifyWnd = owner;
  m_nSendBufferSize = std::max(sendBufferSize, 0);
  m_pSendBuffer = std::make_unique<uint8_t[]>(static_cast<size_t>(m_nSendBufferSize));
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_nSendCount = 0;
    m_nFramesWritten = m_nFramesQueued;  // nothing left over from an earlier opening
  }
  m_nPortId = kPortId;
  m_dwEventMask = eventMask;

  const char* failedStep = nullptr;
  int failedError = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    const int earlier = m_hPort.load();
    if (earlier >= 0) CloseLine(earlier);
    m_hPort = PORT_NONE;

    const std::string path = PortDevicePath(portName, m_portMap);
    m_failedOpenStep = "";
    const int fd = path.empty() ? -1 : OpenDevice(path.c_str(), &m_failedOpenStep);
    if (fd < 0) {
      m_nLastError = path.empty() ? ENOENT : errno;
      m_hPort = PORT_INVALID;
      return SERIAL_OPEN_FAILED;
    }
    m_hPort = fd;
    m_lowLatency = RequestLowLatency(fd);

    // A failed step is shown and ends the configuration, not the opening.
    static constexpr ConfigStep kConfigSteps[] = {
        {"SetCommTimeouts()", &CSerialPort::SetTimeoutsStep},
        {"SetCommMask()", &CSerialPort::SetMaskStep},
        {"GetCommState()", &CSerialPort::GetStateStep},
        {"BuildCommDCB()", &CSerialPort::BuildStateStep},
        {"SetCommState()", &CSerialPort::SetStateStep},
    };
    m_dwCommMask = 0;
    for (const ConfigStep& step : kConfigSteps) {
      const int error = (this->*step.run)(fd, eventMask);
      if (error != 0) {
        m_nLastError = error;
        failedStep = step.name;
        failedError = error;
        break;
      }
    }
    // Last: bytes that a cooked terminal took before raw mode are gone.
    PurgeDevice(fd);
  }
  // Shown without the lock: the box runs an event loop, and a timer that
  // fires in it may queue a frame, which takes the lock.
  if (failedStep != nullptr) ShowPortError(failedStep, failedError);
  return StartThread();
}

LinkResult CSerialPort::OpenLine(CSerialOwner* owner, const std::string& name) {
  const int code = Open(owner, name, 115200, 'N', 8, 1, EV_RXCHAR | EV_CTS, 512);
  if (code == 0) return {};
  const int error = m_nLastError;
  std::string text = name;
  const std::string path = PortDevicePath(name, m_portMap);
  if (path.empty())
    text += " maps to no device";
  else if (path != name)
    text += " (" + path + ")";
  if (std::strcmp(m_failedOpenStep, kStepTerminalNode) == 0) {
    // Refused before it was opened: say what it is instead.
    const std::string problem = TerminalNodeProblem(path);
    text += ": " + (problem.empty() ? std::string(std::strerror(error)) : problem);
  } else if (error != 0) {
    text += std::string(": ") + std::strerror(error);
  }
  return {code, error, text};
}

void CSerialPort::CloseLine(int fd) {
  if (m_lowLatency) RestoreLatency(fd);
  m_lowLatency = false;
  CloseDevice(fd);
}

int CSerialPort::SetTimeoutsStep(int fd, uint32_t) {
  m_timeouts = {kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs};
  // Reads never block; writes wait within the limits above.
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  return 0;
}

int CSerialPort::SetMaskStep(int, uint32_t eventMask) {
  if ((eventMask & ~EV_ALL) != 0) return EINVAL;
  m_dwCommMask = eventMask;
  return 0;
}

int CSerialPort::GetStateStep(int fd, uint32_t) {
  return tcgetattr(fd, m_commState.get()) == 0 ? 0 : errno;
}

int CSerialPort::BuildStateStep(int, uint32_t) { return BuildLineSettings(m_szMode, *m_commState); }

int CSerialPort::SetStateStep(int fd, uint32_t) { return ApplyLineSettings(fd, *m_commState); }

void CSerialPort::ShowPortError(const char* operation, int error) {
  const std::string text = std::string("WARNING:  ") + operation +
                           " Failed with the following error: \n" + std::strerror(error) +
                           "\nPort: " + std::to_string(m_nPortId) + "\n";
  if (m_pNotifyWnd) m_pNotifyWnd->ShowPortError(text, "Application Error");
}

int CSerialPort::StartThread() {
  m_noteCount = 0;
  // Set first, so that a frame queued as soon as Open returns raises the send.
  m_bThreadRunning = 1;
  if (m_hStopEvent >= 0 && m_hSendEvent >= 0) {
    try {
      m_pThread = std::thread(&CSerialPort::MonitorThread, this);
      return 0;
    } catch (const std::system_error& e) {
      m_nLastError = e.code().value();
    }
  } else {
    m_nLastError = EMFILE;
  }
  m_bThreadRunning = 0;
  return SERIAL_NO_THREAD;
}

void CSerialPort::StopThread() {
  if (!m_pThread.joinable()) return;
  // The thread may be waiting for this very thread to handle a
  // notification: abandon that wait, then stop and join.
  {
    std::lock_guard<std::mutex> gate(m_gateMutex);
    m_bAbandon = true;
  }
  m_gateCv.notify_all();
  RaiseStop();
  m_pThread.join();
  std::lock_guard<std::mutex> gate(m_gateMutex);
  m_bAbandon = false;
  m_mailState = MailState::Empty;
}

void CSerialPort::Close() {
  if (m_bThreadRunning) RaiseStop();
}

void CSerialPort::RaiseStop() {
  m_bStopRaised.store(true, std::memory_order_release);
  RaiseEvent(m_hStopEvent);
}

int CSerialPort::IsOpen() const { return m_bThreadRunning ? 1 : 0; }

bool CSerialPort::Closing() const {
  return m_bThreadRunning && m_bStopRaised.load(std::memory_order_acquire);
}

int CSerialPort::QueueBytes(const uint8_t* bytes, int count) {
  if (m_queueMonitor) m_queueMonitor(bytes, count);
  if (m_hPort.load() == PORT_NONE) return SERIAL_NEVER_OPENED;
  // The callers keep frames within the buffer; clamp rather than overrun.
  const int n = std::clamp(count, 0, m_nSendBufferSize);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_nSendCount = n;
    if (n > 0) std::memcpy(m_pSendBuffer.get(), bytes, static_cast<size_t>(n));
    ++m_nFramesQueued;
  }
  if (m_bThreadRunning) RaiseEvent(m_hSendEvent);
  return 0;
}

int CSerialPort::QueueString(const char* text) {
  const size_t length = text ? std::strlen(text) : 0;
  return QueueBytes(reinterpret_cast<const uint8_t*>(text), static_cast<int>(length));
}

void CSerialPort::MonitorThread(CSerialPort* port) {
  const int fd = port->m_hPort.load();
  const int purge = PurgeDevice(fd);
  bool failed = purge != 0 && !port->DeviceFailed(purge);
  while (!failed) {
    port->Hook(SerialHookPoint::BeforeWait, fd);
    // Input wakes the thread only when the mask asks for it; a hang-up
    // always does.
    const short lineEvents = (port->m_dwCommMask & EV_RXCHAR) ? POLLIN : 0;
    pollfd fds[3] = {
        {port->m_hStopEvent, POLLIN, 0}, {fd, lineEvents, 0}, {port->m_hSendEvent, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      failed = !port->DeviceFailed(errno);
      break;
    }
    // Several ready: stop, then line, then send.
    if (fds[0].revents != 0) break;
    if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))
      failed = !port->DeviceFailed(EIO);
    else if (fds[1].revents & POLLIN)
      failed = !port->OnLineEvent(fd);
    else if (fds[2].revents != 0)
      failed = !port->SendPending(fd);
  }
  if (failed) port->Notify(WM_SERIAL_ERROR, SERIAL_DEVICE_FAILED);
  {
    std::lock_guard<std::mutex> lock(port->m_lock);
    port->CloseLine(fd);
    port->m_hPort = PORT_INVALID;
  }
  port->m_bThreadRunning = 0;  // the thread's last access to the port
}

bool CSerialPort::DeviceFailed(int error) {
  m_nLastError = error;
  return false;
}

bool CSerialPort::OnLineEvent(int fd) {
  // Chosen by the enabled mask, not by what happened. The notes travel with
  // the first bytes read, in one hand-over.
  const uint32_t mask = m_dwCommMask;
  for (const LineNotification& n : kLineNotifications)
    if ((mask & n.bit) != 0) AddNote(n.message, 0);
  if ((mask & EV_RXCHAR) == 0) {
    Post(0);  // abandoned or not, the stop follows
    return true;
  }
  return DrainInput(fd);
}

bool CSerialPort::DrainInput(int fd) {
  // Read until the device has nothing more, handing each read's bytes over
  // as one chunk. A Close from a handler lets the bytes waiting at that
  // moment through, and no more, so that a device that keeps sending cannot
  // hold the stop off. Open and destruction abandon the rest at once.
  long left = -1;
  for (;;) {
    const size_t want =
        left > 0 ? std::min<size_t>(static_cast<size_t>(left), kChunkSize) : kChunkSize;
    ssize_t n;
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(m_lock);
      do n = read(fd, m_rxChunk, want);
      while (n < 0 && errno == EINTR);
      error = errno;
      if (n > 0) {
        m_lastRead = std::chrono::steady_clock::now();
        m_awaitingAnswer = true;
      }
    }
    if (n <= 0) {
      // Line notes of this wake still reach the owner, before any failure.
      if (m_noteCount > 0 && !Post(0)) return true;
      if (n == 0) return DeviceFailed(EIO);  // hung up
      return error == EAGAIN || DeviceFailed(error);
    }
    if (!Post(static_cast<size_t>(n))) return true;
    if (left > 0 && (left -= n) <= 0) return true;
    if (left < 0 && m_bStopRaised.load(std::memory_order_acquire)) {
      int waiting = 0;
      {
        std::lock_guard<std::mutex> lock(m_lock);
        if (ioctl(fd, FIONREAD, &waiting) != 0) return DeviceFailed(errno);
      }
      if (waiting <= 0) return true;
      left = waiting;
    }
  }
}

bool CSerialPort::SendPending(int fd) {
  // Lowered before the lock, so a frame queued during this write is sent next.
  LowerEvent(m_hSendEvent);
  Hook(SerialHookPoint::BeforeSendPurge, fd);
  // The purge must not cut the frame before this one: let it leave the line
  // first, for no longer than its bytes take at the line's rate.
  if (const int error = WaitForOutput(fd, m_nLastWritten, cfgetospeed(m_commState.get()));
      error != 0)
    return DeviceFailed(error);
  std::lock_guard<std::mutex> lock(m_lock);
  m_nFramesWritten = m_nFramesQueued;  // written, or given up with the device
  if (const int error = PurgeDevice(fd); error != 0) return DeviceFailed(error);
  return WriteFrame(fd);
}

int CSerialPort::SendQueued() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_bThreadRunning && m_nFramesWritten != m_nFramesQueued ? 1 : 0;
}

bool CSerialPort::WriteFrame(int fd) {
  using Clock = std::chrono::steady_clock;
  const size_t count = static_cast<size_t>(m_nSendCount);
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(m_timeouts.WriteTotalTimeoutMultiplier * count +
                                               m_timeouts.WriteTotalTimeoutConstant);
  if (m_awaitingAnswer && count > 0) {
    const std::chrono::duration<float, std::milli> turnaround = Clock::now() - m_lastRead;
    m_turnarounds[m_turnaroundCount++ % kMaxTurnarounds] = turnaround.count();
    m_awaitingAnswer = false;
  }
  size_t done = 0;
  m_nLastWritten = 0;
  while (done < count) {
    const ssize_t n = write(fd, m_pSendBuffer.get() + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      m_nLastWritten = done;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) return DeviceFailed(n == 0 ? EIO : errno);
    // The device is full: wait for room within the write limit. A write
    // that runs out of time ends with what was taken, as on a real line.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return true;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return DeviceFailed(errno);
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return DeviceFailed(EIO);
  }
  return true;
}

void CSerialPort::ResetTurnarounds() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_turnaroundCount = 0;
  m_awaitingAnswer = false;
}

std::vector<float> CSerialPort::Turnarounds() {
  std::lock_guard<std::mutex> lock(m_lock);
  const size_t kept = std::min(m_turnaroundCount, kMaxTurnarounds);
  return std::vector<float>(m_turnarounds.get(), m_turnarounds.get() + kept);
}

void CSerialPort::AddNote(uint32_t message, uint32_t wParam) {
  if (m_noteCount < kMaxNotes) m_notes[m_noteCount++] = {message, wParam, m_nPortId};
}

bool CSerialPort::Notify(uint32_t message, uint32_t wParam) {
  AddNote(message, wParam);
  return Post(0);
}

bool CSerialPort::Post(size_t count) {
  CSerialOwner* owner = m_pNotifyWnd;
  const size_t notes = m_noteCount;
  m_noteCount = 0;
  if (owner == nullptr) return true;
  {
    std::lock_guard<std::mutex> gate(m_gateMutex);
    if (m_bAbandon) return false;
    std::copy(m_notes, m_notes + notes, m_mail.notes);
    m_mail.noteCount = notes;
    std::memcpy(m_mail.bytes, m_rxChunk, count);
    m_mail.byteCount = count;
    m_mailState = MailState::Posted;
    ++m_nMailSeq;
  }
  owner->RingDoorbell(*this);
  std::unique_lock<std::mutex> gate(m_gateMutex);
  m_gateCv.wait(gate, [this] { return m_mailState == MailState::Empty || m_bAbandon; });
  return !m_bAbandon;
}

void CSerialPort::DeliverPending() {
  // A copy: a handler that reopens the port lets a new thread post again
  // while this delivery still runs.
  Mail mail;
  uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> gate(m_gateMutex);
    // A stale ring, or one that arrives while the handler runs (a nested
    // event loop), finds nothing to deliver.
    if (m_mailState != MailState::Posted) return;
    m_mailState = MailState::Taken;
    std::copy(m_mail.notes, m_mail.notes + m_mail.noteCount, mail.notes);
    mail.noteCount = m_mail.noteCount;
    std::memcpy(mail.bytes, m_mail.bytes, m_mail.byteCount);
    mail.byteCount = m_mail.byteCount;
    seq = m_nMailSeq;
  }
  if (CSerialOwner* owner = m_pNotifyWnd) {
    for (size_t i = 0; i < mail.noteCount; ++i)
      owner->OnSerialMessage(mail.notes[i].message, mail.notes[i].wParam, mail.notes[i].lParam);
    if (mail.byteCount > 0) owner->OnSerialBytes(mail.bytes, mail.byteCount);
  }
  bool release = false;
  {
    std::lock_guard<std::mutex> gate(m_gateMutex);
    // The handler may have reopened the port; then this mail is history.
    release = m_mailState == MailState::Taken && m_nMailSeq == seq;
    if (release) m_mailState = MailState::Empty;
  }
  // Outside the lock: a thread woken inside it would only block on it again.
  if (release) m_gateCv.notify_all();
}

void CSerialPort::Hook(SerialHookPoint point, int fd) {
  if (m_testHook) m_testHook(point, fd);
}
