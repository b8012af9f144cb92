#include "serial/SerialDevice.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "serial/LinuxFacts.h"
#include "serial/TerminalText.h"

namespace {

struct BaudEntry {
  int baud;
  speed_t speed;
};

constexpr BaudEntry kBaudTable[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

struct ParityEntry {
  char letter;
  tcflag_t bits;
};

constexpr ParityEntry kParityTable[] = {
    {'N', 0},
    {'E', PARENB},
    {'O', PARENB | PARODD},
    {'M', PARENB | PARODD | CMSPAR},
    {'S', PARENB | CMSPAR},
};

constexpr tcflag_t kDataBits[] = {CS5, CS6, CS7, CS8};  // 5 to 8

// The bits BuildLineSettings decides; the read-back compares exactly these.
constexpr tcflag_t kCflagMask =
    CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CLOCAL | CREAD;
constexpr tcflag_t kIflagMask =
    IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK | IGNBRK;
constexpr tcflag_t kOflagMask = OPOST;
constexpr tcflag_t kLflagMask = ICANON | ECHO | ECHONL | ISIG | IEXTEN;

int FailAndClose(int fd, const char* step, const char** failedStep) {
  const int err = errno;
  close(fd);
  if (failedStep) *failedStep = step;
  errno = err;
  return -1;
}

const char* SysfsRoot(const char* given) {
  return given != nullptr ? given : SysfsRootFromEnvironment();
}

// The class of a character device as sysfs names it, into `name`; false
// when sysfs does not know the device. No allocation, for a forked child.
bool DeviceClass(const char* sysfsRoot, dev_t rdev, char* name, size_t size) {
  char link[PATH_MAX];
  const int n = std::snprintf(link, sizeof link, "%s/dev/char/%u:%u/subsystem", sysfsRoot,
                              major(rdev), minor(rdev));
  if (n < 0 || static_cast<size_t>(n) >= sizeof link) return false;
  char target[PATH_MAX];
  if (realpath(link, target) == nullptr) return false;
  const char* base = std::strrchr(target, '/');
  const char* last = base != nullptr ? base + 1 : target;
  const size_t length = strnlen(last, size - 1);  // a longer name is no "tty" anyway
  std::memcpy(name, last, length);
  name[length] = '\0';
  return true;
}

}  // namespace

int CheckTerminalNode(const char* path, const char* sysfsRoot) {
  struct stat st {};
  if (stat(path, &st) != 0) return errno;
  if (!S_ISCHR(st.st_mode)) return ENOTTY;
  if (PseudoTerminalMajor(st.st_rdev)) return 0;
  char name[64];
  if (!DeviceClass(SysfsRoot(sysfsRoot), st.st_rdev, name, sizeof name)) return ENOTTY;
  return std::strcmp(name, "tty") == 0 ? 0 : ENOTTY;
}

std::string TerminalNodeProblem(const std::string& path, const char* sysfsRoot) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISREG(st.st_mode)) return "a regular file, not a terminal";
  if (S_ISDIR(st.st_mode)) return "a folder, not a terminal";
  if (S_ISFIFO(st.st_mode)) return "a named pipe, not a terminal";
  if (S_ISSOCK(st.st_mode)) return "a socket, not a terminal";
  if (S_ISBLK(st.st_mode)) return "a block device, not a terminal";
  if (CheckTerminalNode(path.c_str(), sysfsRoot) == 0) return "";
  char name[64];
  const std::string numbers =
      std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
  if (DeviceClass(SysfsRoot(sysfsRoot), st.st_rdev, name, sizeof name))
    return "a character device (" + numbers + ") of class " + TerminalText(name) +
           ", not a terminal";
  return "a character device (" + numbers + ") that sysfs knows no class of, not a terminal";
}

int OpenDevice(const char* path, const char** failedStep) {
  if (const int refused = CheckTerminalNode(path); refused != 0) {
    if (failedStep) *failedStep = kStepTerminalNode;
    errno = refused;
    return -1;
  }
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (failedStep) *failedStep = "open";
    return -1;
  }
  if (!isatty(fd)) return FailAndClose(fd, "isatty", failedStep);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return FailAndClose(fd, "flock", failedStep);
  if (ioctl(fd, TIOCEXCL) != 0) return FailAndClose(fd, "TIOCEXCL", failedStep);
  return fd;
}

bool RequestLowLatency(int fd) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return false;
  if (serial.flags & ASYNC_LOW_LATENCY) return false;
  serial.flags |= ASYNC_LOW_LATENCY;
  return ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

void RestoreLatency(int fd) {
  serial_struct serial{};
  if (ioctl(fd, TIOCGSERIAL, &serial) != 0) return;  // unplugged: nothing to restore
  serial.flags &= ~ASYNC_LOW_LATENCY;
  ioctl(fd, TIOCSSERIAL, &serial);
}

void CloseDevice(int fd) {
  ioctl(fd, TIOCNXCL);  // fails on a hung-up device, which is closed anyway
  close(fd);
}

int PurgeDevice(int fd) { return tcflush(fd, TCIOFLUSH) == 0 ? 0 : errno; }

std::string ModeText(const LineSettings& line) {
  char mode[80];
  std::snprintf(mode, sizeof mode, "baud=%d parity=%c data=%d stop=%d", line.baud, line.parity,
                line.dataBits, line.stopBits);
  return mode;
}

int BuildLineSettings(const LineSettings& line, termios& state) {
  const auto [baud, parity, dataBits, stopBits] = line;
  const BaudEntry* speed = nullptr;
  for (const BaudEntry& e : kBaudTable)
    if (e.baud == baud) speed = &e;
  const ParityEntry* par = nullptr;
  for (const ParityEntry& e : kParityTable)
    if (e.letter == std::toupper(static_cast<unsigned char>(parity))) par = &e;
  if (!speed || !par || dataBits < 5 || dataBits > 8 || (stopBits != 1 && stopBits != 2))
    return EINVAL;

  cfmakeraw(&state);
  state.c_iflag &= ~(IXOFF | IXANY);
  state.c_cflag &= ~kCflagMask;
  state.c_cflag |= CLOCAL | CREAD | kDataBits[dataBits - 5] | par->bits;
  if (stopBits == 2) state.c_cflag |= CSTOPB;
  state.c_cc[VMIN] = 1;
  state.c_cc[VTIME] = 0;
  if (cfsetispeed(&state, speed->speed) != 0 || cfsetospeed(&state, speed->speed) != 0)
    return EINVAL;
  return 0;
}

int ApplyLineSettings(int fd, const termios& state) {
  if (tcsetattr(fd, TCSANOW, &state) != 0) return errno;
  termios back{};
  if (tcgetattr(fd, &back) != 0) return errno;
  // tcsetattr succeeds when any one setting was taken; a driver silently
  // keeps what it cannot do, so compare.
  const bool same = (back.c_cflag & kCflagMask) == (state.c_cflag & kCflagMask) &&
                    (back.c_iflag & kIflagMask) == (state.c_iflag & kIflagMask) &&
                    (back.c_oflag & kOflagMask) == (state.c_oflag & kOflagMask) &&
                    (back.c_lflag & kLflagMask) == (state.c_lflag & kLflagMask) &&
                    cfgetospeed(&back) == cfgetospeed(&state) &&
                    cfgetispeed(&back) == cfgetispeed(&state);
  return same ? 0 : EINVAL;
}

bool DeviceExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool IsPseudoTerminal(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && PseudoTerminalMajor(st.st_rdev);
}

namespace {
long BaudOf(speed_t speed) {
  for (const BaudEntry& e : kBaudTable)
    if (e.speed == speed) return e.baud;
  return 0;
}
}  // namespace

int OutputQueued(int fd, int& queued) { return ioctl(fd, TIOCOUTQ, &queued) == 0 ? 0 : errno; }

int WaitForOutput(int fd, size_t bytes, speed_t speed, const OutputQueueProbe& probe) {
  using Clock = std::chrono::steady_clock;
  const long baud = BaudOf(speed);
  if (bytes == 0 || baud <= 0) return 0;
  const auto byteTime = std::chrono::microseconds(10'000'000 / baud);
  const auto deadline =
      Clock::now() + byteTime * static_cast<long>(bytes) + std::chrono::milliseconds(1);
  for (;;) {
    int queued = 0;
    if (const int error = probe(fd, queued); error != 0) return error;
    const auto now = Clock::now();
    if (queued <= 0 || now >= deadline) return 0;
    const auto wait = std::min<Clock::duration>(deadline - now, byteTime * queued);
    std::this_thread::sleep_for(std::max<Clock::duration>(wait, std::chrono::microseconds(50)));
  }
}
