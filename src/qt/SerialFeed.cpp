#include "qt/SerialFeed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "records/Serials.h"

namespace {

// A label is short; a longer line is no scan and is cut there.
constexpr size_t kLongestLine = 4096;

}  // namespace

SerialFeed::~SerialFeed() {
  m_notifier.reset();
  if (m_ownFd && m_fd >= 0) close(m_fd);
}

std::string SerialFeed::Open(const std::string& path) {
  if (path == "-") {
    m_fd = STDIN_FILENO;
  } else {
    // Non-blocking: a FIFO with no writer yet must not hold the station.
    m_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (m_fd < 0) return path + ": " + std::strerror(errno);
    m_ownFd = true;
  }
  struct stat st {};
  if (fstat(m_fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[8192];
    for (ssize_t n; (n = read(m_fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return path + ": " + std::strerror(errno);
      Take(buffer, static_cast<size_t>(n));
    }
    Flush();
    return "";
  }
  m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
  QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { ReadSome(); });
  return "";
}

void SerialFeed::ReadSome() {
  char buffer[4096];
  const ssize_t n = read(m_fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    // The end (or an error): the last line counts, and nothing more comes.
    Flush();
    m_notifier->setEnabled(false);
    return;
  }
  Take(buffer, static_cast<size_t>(n));
}

void SerialFeed::Take(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      Flush();
    } else if (m_partial.size() < kLongestLine) {
      m_partial += data[i];
    }
  }
}

void SerialFeed::Flush() {
  const std::string serial = CleanScan(m_partial);
  m_partial.clear();
  if (!serial.empty()) m_line(serial);
}
