#include "serial/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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

// A write may take this long a byte, plus the base, for the device to take
// the frame; a frame that does not fit by then ends with what was taken.
constexpr long kWriteMsPerByte = 1000;
constexpr long kWriteMsBase = 1000;
// The warning names port 1, whatever the port's name.
constexpr int kWarningPortNumber = 1;

// The configuration after the opening, in order. The name is the one the
// warning shows; each step returns 0 or errno.
struct ConfigStep {
  const char* name;
  int (*run)(int fd, const LineSettings& line, termios& settings);
};
constexpr ConfigStep kConfigSteps[] = {
    // Reads never block; writes wait within the write limit.
    {"SetCommTimeouts()",
     [](int fd, const LineSettings&, termios&) {
       const int flags = fcntl(fd, F_GETFL);
       if (flags < 0) return errno;
       if ((flags & O_NONBLOCK) == 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
       return 0;
     }},
    {"GetCommState()", [](int fd, const LineSettings&,
                          termios& settings) { return tcgetattr(fd, &settings) == 0 ? 0 : errno; }},
    {"BuildCommDCB()", [](int, const LineSettings& line,
                          termios& settings) { return BuildLineSettings(line, settings); }},
    {"SetCommState()", [](int fd, const LineSettings&,
                          termios& settings) { return ApplyLineSettings(fd, settings); }},
};

std::string WarningText(const char* step, int error) {
  return std::string("WARNING:  ") + step + " Failed with the following error: \n" +
         std::strerror(error) + "\nPort: " + std::to_string(kWarningPortNumber) + "\n";
}

// Names the port, the device behind it and why it could not be opened.
std::string RefusalText(const std::string& name, const std::string& path, const std::string& step,
                        int error) {
  std::string text = name;
  if (path.empty())
    text += " maps to no device";
  else if (path != name)
    text += " (" + path + ")";
  if (step == kStepTerminalNode) {
    // Refused before it was opened: say what it is instead.
    const std::string problem = TerminalNodeProblem(path);
    text += ": " + (problem.empty() ? std::string(std::strerror(error)) : problem);
  } else if (error != 0) {
    text += std::string(": ") + std::strerror(error);
  }
  return text;
}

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
    : m_map(std::move(ports)),
      m_sendBuffer(std::make_unique<uint8_t[]>(kSendBufferSize)),
      m_turnarounds(std::make_unique<float[]>(kMaxTurnarounds)),
      m_exchangeDelays(std::make_unique<float[]>(kMaxTurnarounds)) {}

CSerialPort::~CSerialPort() {
  StopThread();
  const int fd = m_fd.load();
  if (fd >= 0) CloseLine(fd);  // opened, but no thread took it over
  CloseEvent(m_stopEvent);
  CloseEvent(m_sendEvent);
}

LinkResult CSerialPort::Open(LineObserver* observer, const std::string& name,
                             const LineSettings& line) {
  StopThread();
  m_mode = ::ModeText(line);
  m_sendDeferred = false;  // a frame for the line before is not sent on this one

  CloseEvent(m_sendEvent);
  CloseEvent(m_stopEvent);
  m_sendEvent = NewEvent();
  m_stopEvent = NewEvent();
  m_stopRaised = false;
  m_observer = observer;

  LinkResult result;
  const std::string path = PortDevicePath(name, m_map);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_sendCount = 0;
    m_framesWritten = m_framesQueued;  // nothing left over from an earlier opening
    const int earlier = m_fd.load();
    if (earlier >= 0) CloseLine(earlier);
    m_fd = kNoDevice;

    const char* step = "name";  // until the device is tried
    const int fd = path.empty() ? -1 : OpenDevice(path.c_str(), &step);
    if (fd < 0) {
      const int error = path.empty() ? ENOENT : errno;
      m_lastError = error;
      m_fd = kLostDevice;
      return {SERIAL_OPEN_FAILED, error, RefusalText(name, path, step, error), step, {}};
    }
    m_fd = fd;
    m_lowLatency = RequestLowLatency(fd);

    // A failed step ends the configuration, not the opening.
    for (const ConfigStep& config : kConfigSteps) {
      if (const int error = config.run(fd, line, m_settings); error != 0) {
        m_lastError = error;
        result.step = config.name;
        result.warning = WarningText(config.name, error);
        break;
      }
    }
    // Last: bytes that a cooked terminal took before raw mode are gone.
    PurgeDevice(fd);
  }
  if (StartThread() != 0) {
    result.code = SERIAL_NO_THREAD;
    result.error = m_lastError;
    result.text = RefusalText(name, path, "", result.error);
    result.step = "thread";
  }
  return result;
}

LinkResult CSerialPort::OpenLine(LineObserver* observer, const std::string& name) {
  return Open(observer, name, kLoaderLine);
}

void CSerialPort::CloseLine(int fd) {
  if (m_lowLatency) RestoreLatency(fd);
  m_lowLatency = false;
  CloseDevice(fd);
}

int CSerialPort::StartThread() {
  // Set first, so that a frame queued as soon as Open returns raises the send.
  m_running = 1;
  if (m_stopEvent >= 0 && m_sendEvent >= 0) {
    try {
      m_thread = std::thread(&CSerialPort::MonitorThread, this);
      return 0;
    } catch (const std::system_error& e) {
      m_lastError = e.code().value();
    }
  } else {
    m_lastError = EMFILE;
  }
  m_running = 0;
  return SERIAL_NO_THREAD;
}

void CSerialPort::StopThread() {
  if (!m_thread.joinable()) return;
  // The thread may be waiting for this very thread to take a hand-over:
  // abandon that wait, then stop and join.
  {
    std::lock_guard<std::mutex> gate(m_gateMutex);
    m_abandon = true;
  }
  m_gateCv.notify_all();
  RaiseStop();
  m_thread.join();
  std::lock_guard<std::mutex> gate(m_gateMutex);
  m_abandon = false;
  m_stopBeforeRelease = false;
  m_mailState = MailState::Empty;
}

void CSerialPort::Close() {
  if (m_running) RaiseStop();
}

void CSerialPort::RaiseStop() {
  m_stopRaised.store(true, std::memory_order_release);
  RaiseEvent(m_stopEvent);
}

int CSerialPort::IsOpen() const { return m_running ? 1 : 0; }

bool CSerialPort::Closing() const {
  return m_running && m_stopRaised.load(std::memory_order_acquire);
}

int CSerialPort::QueueBytes(const uint8_t* bytes, int count) {
  if (m_queueMonitor) m_queueMonitor(bytes, count);
  if (m_fd.load() == kNoDevice) return SERIAL_NEVER_OPENED;
  // The callers keep frames within the buffer; clamp rather than overrun.
  const size_t n = std::min(static_cast<size_t>(std::max(count, 0)), kSendBufferSize);
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_sendCount = n;
    if (n > 0) std::memcpy(m_sendBuffer.get(), bytes, n);
    ++m_framesQueued;
  }
  // From a handler, the thread can write only once the handler has
  // returned: wake it then, once, rather than now and again at the gate.
  if (m_deliveringThread.load(std::memory_order_relaxed) == std::this_thread::get_id())
    m_sendDeferred = true;
  else if (m_running)
    RaiseEvent(m_sendEvent);
  return 0;
}

void CSerialPort::RaiseDeferredSend() {
  if (!m_sendDeferred) return;
  m_sendDeferred = false;
  if (m_running) RaiseEvent(m_sendEvent);
}

int CSerialPort::QueueString(const char* text) {
  const size_t length = text ? std::strlen(text) : 0;
  return QueueBytes(reinterpret_cast<const uint8_t*>(text), static_cast<int>(length));
}

namespace {
// Monitoring threads running in this process.
std::atomic<int> g_monitorThreads{0};
// Longer than the UI thread's usual answer to a hand-over; past it, sleep.
constexpr std::chrono::microseconds kGateSpin{150};

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}
}  // namespace

void CSerialPort::MonitorThread(CSerialPort* port) {
  g_monitorThreads.fetch_add(1, std::memory_order_relaxed);
  port->m_maySpin = UsableProcessors() > 1;
  port->m_handOverOut = false;
  const int fd = port->m_fd.load();
  const int purge = PurgeDevice(fd);
  bool failed = purge != 0 && !port->DeviceFailed(purge);
  while (!failed) {
    port->Hook(SerialHookPoint::BeforeWait, fd);
    // A hand-over may still be out: the thread sleeps here, not at the
    // gate, and looks at the gate only when it has something to do next.
    pollfd fds[3] = {
        {port->m_stopEvent, POLLIN, 0}, {fd, POLLIN, 0}, {port->m_sendEvent, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      failed = !port->DeviceFailed(errno);
      break;
    }
    // Several ready: stop, then line, then send.
    if (fds[0].revents != 0) {
      failed = !port->DrainAfterStop(fd);
      break;
    }
    if (!port->AwaitRelease()) break;  // abandoned by Open or destruction
    if (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL))
      failed = !port->DeviceFailed(EIO);
    else if (fds[1].revents & POLLIN)
      failed = !port->DrainInput(fd);
    else if (fds[2].revents != 0)
      failed = !port->SendPending(fd);
  }
  if (failed && port->AwaitRelease() && port->Post(0, true)) port->AwaitRelease();
  if (!failed) port->AwaitRelease();
  {
    std::lock_guard<std::mutex> lock(port->m_lock);
    port->CloseLine(fd);
    port->m_fd = kLostDevice;
  }
  g_monitorThreads.fetch_sub(1, std::memory_order_relaxed);
  port->m_running = 0;  // the thread's last access to the port
}

bool CSerialPort::DeviceFailed(int error) {
  m_lastError = error;
  return false;
}

ssize_t CSerialPort::ReadChunk(int fd, size_t want, int& error) {
  std::lock_guard<std::mutex> lock(m_lock);
  ssize_t n;
  do n = read(fd, m_rxChunk, want);
  while (n < 0 && errno == EINTR);
  error = errno;
  if (n > 0) {
    m_lastRead = std::chrono::steady_clock::now();
    m_awaitingAnswer = true;
    m_readSinceWrite += static_cast<size_t>(n);
  }
  return n;
}

bool CSerialPort::DrainInput(int fd) {
  // One read, handed over as one chunk. The thread does not wait for the
  // handler here: it reads nothing further before the handler has returned,
  // but sleeps until the device or the UI thread has something for it.
  int error = 0;
  const ssize_t n = ReadChunk(fd, kChunkSize, error);
  if (n == 0) return DeviceFailed(EIO);  // hung up
  if (n < 0) return error == EAGAIN || DeviceFailed(error);
  if (Post(static_cast<size_t>(n))) SpinAtGate(m_mailSeq);
  return true;
}

bool CSerialPort::DrainAfterStop(int fd) {
  // A Close raised before the last hand-over was finished (from its handler,
  // say) lets the bytes waiting at that moment through, and no more, so that
  // a device that keeps sending cannot hold the stop off. Open and
  // destruction abandon the rest at once.
  const bool handOverOut = m_handOverOut;
  if (!AwaitRelease() || !handOverOut) return true;
  {
    std::lock_guard<std::mutex> gate(m_gateMutex);
    if (!m_stopBeforeRelease) return true;
  }
  int waiting = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (ioctl(fd, FIONREAD, &waiting) != 0) return DeviceFailed(errno);
  }
  for (long left = waiting; left > 0;) {
    int error = 0;
    const ssize_t n = ReadChunk(fd, std::min<size_t>(static_cast<size_t>(left), kChunkSize), error);
    if (n == 0) return DeviceFailed(EIO);
    if (n < 0) return error == EAGAIN || DeviceFailed(error);
    if (!Post(static_cast<size_t>(n)) || !AwaitRelease()) return true;
    left -= n;
  }
  return true;
}

bool CSerialPort::SendPending(int fd) {
  // Lowered before the lock, so a frame queued during this write is sent next.
  LowerEvent(m_sendEvent);
  Hook(SerialHookPoint::BeforeSendPurge, fd);
  // The purge must not cut the frame before this one: let it leave the line
  // first, for no longer than its bytes take at the line's rate.
  if (const int error = WaitForOutput(fd, m_lastWritten, cfgetospeed(&m_settings)); error != 0)
    return DeviceFailed(error);
  bool ok = true;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_framesWritten = m_framesQueued;  // written, or given up with the device
    const int error = PurgeDevice(fd);
    ok = error != 0 ? DeviceFailed(error) : WriteFrame(fd);
  }
  m_sentCv.notify_all();
  return ok;
}

bool CSerialPort::WaitSent(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock<std::mutex> lock(m_lock);
  while (m_running && m_framesWritten != m_framesQueued) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The thread may be waiting at the gate to hand over bytes it read
    // first: take them, or it never gets to the write.
    lock.unlock();
    RaiseDeferredSend();
    DeliverPending();
    lock.lock();
    m_sentCv.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
}

int CSerialPort::SendQueued() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_running && m_framesWritten != m_framesQueued ? 1 : 0;
}

bool CSerialPort::WriteFrame(int fd) {
  using Clock = std::chrono::steady_clock;
  const size_t count = m_sendCount;
  const auto deadline =
      Clock::now() +
      std::chrono::milliseconds(kWriteMsPerByte * static_cast<long>(count) + kWriteMsBase);
  const auto now = Clock::now();
  if (m_awaitingAnswer && count > 0) {
    const std::chrono::duration<float, std::milli> turnaround = now - m_lastRead;
    m_turnarounds[m_turnaroundCount++ % kMaxTurnarounds] = turnaround.count();
    m_awaitingAnswer = false;
    if (m_writeBytes > 0) {
      const std::chrono::duration<float, std::milli> exchange = m_lastRead - m_writeStart;
      m_exchangeDelays[m_exchangeDelayCount++ % kMaxTurnarounds] =
          ExchangeDelayMs(exchange.count(), m_writeBytes + m_readSinceWrite, kLoaderLine.baud);
    }
  }
  if (count > 0) {
    m_writeStart = now;
    m_writeBytes = count;
    m_readSinceWrite = 0;
  }
  size_t done = 0;
  m_lastWritten = 0;
  while (done < count) {
    const ssize_t n = write(fd, m_sendBuffer.get() + done, count - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      m_lastWritten = done;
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
  m_exchangeDelayCount = 0;
  m_writeBytes = 0;
  m_readSinceWrite = 0;
}

std::vector<float> CSerialPort::ExchangeDelays() {
  std::lock_guard<std::mutex> lock(m_lock);
  const size_t kept = std::min(m_exchangeDelayCount, kMaxTurnarounds);
  return std::vector<float>(m_exchangeDelays.get(), m_exchangeDelays.get() + kept);
}

std::vector<float> CSerialPort::Turnarounds() {
  std::lock_guard<std::mutex> lock(m_lock);
  const size_t kept = std::min(m_turnaroundCount, kMaxTurnarounds);
  return std::vector<float>(m_turnarounds.get(), m_turnarounds.get() + kept);
}

bool CSerialPort::Post(size_t count, bool lost) {
  LineObserver* observer = m_observer;
  if (observer == nullptr) return true;
  {
    std::lock_guard<std::mutex> gate(m_gateMutex);
    if (m_abandon) return false;
    std::memcpy(m_mail.bytes, m_rxChunk, count);
    m_mail.byteCount = count;
    m_mail.lost = lost;
    m_mail.error = lost ? m_lastError.load() : 0;
    m_mailState = MailState::Posted;
    ++m_mailSeq;
  }
  m_handOverOut = true;
  observer->RingDoorbell(*this);
  return true;
}

bool CSerialPort::AwaitRelease() {
  std::unique_lock<std::mutex> gate(m_gateMutex);
  if (m_handOverOut)
    m_gateCv.wait(gate, [this] { return m_mailState == MailState::Empty || m_abandon; });
  m_handOverOut = false;
  return !m_abandon;
}

void CSerialPort::SpinAtGate(uint64_t seq) {
  // With one port the processors fall idle between its bytes, and waking
  // the thread for the reply costs more than the UI thread takes to answer;
  // the reply then goes out that much later. With several ports the
  // processors stay awake, and a spinning thread would only take one from
  // the others.
  if (!m_maySpin || g_monitorThreads.load(std::memory_order_relaxed) != 1) return;
  const auto until = std::chrono::steady_clock::now() + kGateSpin;
  while (m_releasedSeq.load(std::memory_order_acquire) != seq &&
         std::chrono::steady_clock::now() < until)
    CpuRelax();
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
    std::memcpy(mail.bytes, m_mail.bytes, m_mail.byteCount);
    mail.byteCount = m_mail.byteCount;
    mail.lost = m_mail.lost;
    mail.error = m_mail.error;
    seq = m_mailSeq;
  }
  // Nested: a handler that runs an event loop may deliver again.
  const std::thread::id outer = m_deliveringThread.exchange(std::this_thread::get_id());
  if (LineObserver* observer = m_observer) {
    if (mail.byteCount > 0) observer->OnBytes(mail.bytes, mail.byteCount);
    if (mail.lost) observer->OnLineLost(mail.error);
  }
  m_deliveringThread.store(outer);
  bool release = false;
  {
    std::lock_guard<std::mutex> gate(m_gateMutex);
    // The handler may have reopened the port; then this mail is history.
    release = m_mailState == MailState::Taken && m_mailSeq == seq;
    if (release) {
      m_mailState = MailState::Empty;
      m_stopBeforeRelease = m_stopRaised.load(std::memory_order_acquire);
      m_releasedSeq.store(seq, std::memory_order_release);
    }
  }
  // Outside the lock: a thread woken inside it would only block on it again.
  // Mostly nobody waits: the thread sleeps until it has more to do.
  if (release) m_gateCv.notify_all();
  if (outer == std::thread::id()) RaiseDeferredSend();
}

void CSerialPort::Hook(SerialHookPoint point, int fd) {
  if (m_testHook) m_testHook(point, fd);
}
