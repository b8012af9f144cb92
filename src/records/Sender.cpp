#include "records/Sender.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "records/Database.h"
#include "records/Outbox.h"

namespace {

constexpr size_t kBatch = 200;
constexpr auto kFirstPause = std::chrono::seconds(1);
constexpr auto kLongestPause = std::chrono::seconds(60);
// Between passes with nothing wrong: a station's own appends poke at once;
// this catches lines from another process sharing the file.
constexpr auto kIdleLook = std::chrono::seconds(1);

}  // namespace

std::string WaitingText(size_t waiting) {
  return std::to_string(waiting) + " records waiting for the database";
}

PushResult PushOutbox(const std::string& recordPath, Database& database, int stopFd) {
  PushResult result;
  // No record yet: nothing waits, and no state file is made for it.
  if (struct stat st{}; stat(recordPath.c_str(), &st) != 0) {
    if (errno != ENOENT) result.error = recordPath + ": " + std::strerror(errno);
    return result;
  }
  OutboxState state(recordPath);
  if (std::string error = state.Lock(); !error.empty()) {
    result.error = error;
    result.waiting = CountWaiting(recordPath).count;
    return result;
  }
  OutboxPlace place = state.Load();
  for (;;) {
    struct stat st {};
    if (stat(recordPath.c_str(), &st) != 0) {
      if (errno != ENOENT) result.error = recordPath + ": " + std::strerror(errno);
      break;  // no file yet: nothing waits
    }
    const uint64_t start = StartOffset(place, st.st_ino, static_cast<uint64_t>(st.st_size));
    const OutboxRead read = ReadOutbox(recordPath, start, kBatch);
    if (read.error != 0) {
      result.error = read.text;
      break;
    }
    if (read.inode != st.st_ino) continue;  // replaced in between: look again
    if (read.lines.empty()) {
      if (place.inode != read.inode || place.offset != start) {
        place = {start, read.inode};
        if (std::string error = state.Save(place); !error.empty()) result.error = error;
      }
      break;
    }
    if (std::string error = database.Connect(stopFd); !error.empty()) {
      result.error = error;
      break;
    }
    std::vector<const nlohmann::ordered_json*> records;
    for (const OutboxLine& line : read.lines)
      if (!line.record.is_null()) records.push_back(&line.record);
    bool refused = false;
    std::string error = database.Insert(records, &refused);
    if (!error.empty() && refused) {
      // One at a time: the lines the database takes go, the others are kept
      // in the file and named.
      error.clear();
      for (const OutboxLine& line : read.lines) {
        if (line.record.is_null()) continue;
        bool lineRefused = false;
        const std::string lineError = database.Insert({&line.record}, &lineRefused);
        if (lineError.empty()) continue;
        if (!lineRefused) {
          error = lineError;
          break;
        }
        ++result.skipped;
        result.refusal =
            recordPath + ": a line the database refuses (" + lineError + "), left in the file";
      }
    }
    if (!error.empty()) {
      database.Disconnect();
      result.error = error;
      break;
    }
    for (const OutboxLine& line : read.lines)
      (line.record.is_null() ? result.skipped : result.sent)++;
    place = {read.lines.back().end, read.inode};
    if (std::string saved = state.Save(place); !saved.empty()) {
      result.error = saved;
      break;
    }
  }
  state.Unlock();
  result.waiting = CountWaiting(recordPath).count;
  return result;
}

OutboxSender::OutboxSender(std::string recordPath, std::string conninfo)
    : m_recordPath(std::move(recordPath)), m_conninfo(std::move(conninfo)) {}

OutboxSender::~OutboxSender() { Stop(); }

void OutboxSender::Start() {
  if (m_thread.joinable()) return;
  m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = false;
    m_status.waiting = CountWaiting(m_recordPath).count;
  }
  m_thread = std::thread([this] { Loop(); });
}

void OutboxSender::Stop() {
  if (!m_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_cv.notify_all();
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(m_stopFd, &one, sizeof one);
  m_thread.join();
  close(m_stopFd);
  m_stopFd = -1;
}

PushResult OutboxSender::Finish(int stopFd) {
  Stop();
  Database database(m_conninfo);
  database.SetStopFd(stopFd);
  // The whole last pass within one limit: a database that hangs cannot hold the end.
  database.SetDeadline(std::chrono::steady_clock::now() + DatabaseTimeLimit());
  const PushResult result = PushOutbox(m_recordPath, database, stopFd);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_status.waiting = result.waiting;
  m_status.sent += result.sent;
  m_status.lastError = result.error.empty() ? result.refusal : result.error;
  return result;
}

void OutboxSender::Poke() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_poked = true;
  }
  m_cv.notify_all();
}

SenderStatus OutboxSender::Status() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_status;
}

void OutboxSender::Loop() {
  Database database(m_conninfo);
  database.SetStopFd(m_stopFd);  // Stop wakes every wait for the server
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstPause);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stop) return;
      m_poked = false;
    }
    const PushResult result = PushOutbox(m_recordPath, database, m_stopFd);
    const bool failed = !result.error.empty();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_status.waiting = result.waiting;
    m_status.sent += result.sent;
    m_status.lastError = failed ? result.error : result.refusal;
    if (failed) {
      // The pause runs out whatever comes meanwhile: a database that is
      // away is not asked again with every unit.
      m_cv.wait_for(lock, pause, [this] { return m_stop; });
      pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
    } else {
      pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstPause);
      m_cv.wait_for(lock, kIdleLook, [this] { return m_stop || m_poked; });
    }
  }
}
