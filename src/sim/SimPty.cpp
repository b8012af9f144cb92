#include "sim/SimPty.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <system_error>

CSimPty::~CSimPty() { HangUp(); }

int CSimPty::Open() {
  termios raw{};
  cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL | CREAD;
  cfsetispeed(&raw, B115200);
  cfsetospeed(&raw, B115200);
  if (openpty(&m_master, &m_slave, nullptr, &raw, nullptr) != 0) return -errno;
  char name[PATH_MAX];
  if (ttyname_r(m_slave, name, sizeof name) != 0) {
    const int error = errno;
    HangUp();
    return -error;
  }
  m_strSlavePath = name;
  for (int fd : {m_master, m_slave}) {
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -errno;
  }
  const int flags = fcntl(m_master, F_GETFL);
  if (flags < 0 || fcntl(m_master, F_SETFL, flags | O_NONBLOCK) != 0) return -errno;
  return 0;
}

size_t CSimPty::UnreadBySlave() const {
  int count = 0;
  if (m_slave < 0 || ioctl(m_slave, FIONREAD, &count) != 0 || count < 0) return 0;
  return static_cast<size_t>(count);
}

void CSimPty::HangUp() {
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
