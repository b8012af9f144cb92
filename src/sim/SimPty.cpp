#include "sim/SimPty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

SimPty::~SimPty() { HangUp(); }

int SimPty::Open() {
  // Close-on-exec from the first moment: a process that another thread
  // starts meanwhile would otherwise hold the master and keep the line up
  // after a hang-up.
  m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (m_master < 0) return -errno;
  auto fail = [this](int error) {
    HangUp();
    return -error;
  };
  char name[PATH_MAX];
  if (grantpt(m_master) != 0 || unlockpt(m_master) != 0) return fail(errno);
  if (const int error = ptsname_r(m_master, name, sizeof name); error != 0) return fail(error);
  m_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m_slave < 0) return fail(errno);
  termios raw{};
  if (tcgetattr(m_slave, &raw) != 0) return fail(errno);
  cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&raw, B115200);
  cfsetospeed(&raw, B115200);
  if (tcsetattr(m_slave, TCSANOW, &raw) != 0) return fail(errno);
  m_slavePath = name;
  return 0;
}

size_t SimPty::UnreadBySlave() const {
  int count = 0;
  if (m_slave < 0 || ioctl(m_slave, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<size_t>(count);
}

void SimPty::HangUp() {
  for (int* fd : {&m_master, &m_slave}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

int MakeDirectories(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  return error ? -error.value() : 0;
}

int CreateLink(const std::string& path, const std::string& target) {
  const std::filesystem::path link(path);
  if (link.has_parent_path()) {
    if (int result = MakeDirectories(link.parent_path().string()); result != 0) return result;
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISLNK(info.st_mode)) return -EEXIST;
    if (unlink(path.c_str()) != 0) return -errno;
  }
  return symlink(target.c_str(), path.c_str()) == 0 ? 0 : -errno;
}

void RemoveLink(const std::string& path, const std::string& target) {
  std::error_code error;
  if (std::filesystem::read_symlink(path, error) == target && !error) unlink(path.c_str());
}
