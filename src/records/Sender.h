// The outbox's sender: everything the record file holds past the sender's
// place goes to the database, in order and once, on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

class Database;

struct PushResult {
  std::string error;    // "" when everything waiting went
  std::string refusal;  // the last line the database refused, if any (it went on past it)
  size_t sent = 0;      // lines sent in this pass (a unit already there counts)
  size_t skipped = 0;   // lines that are no record, or that the database refused
  size_t waiting = 0;   // whole record lines still past the place
};

// One pass: connects if need be and sends what waits now, a batch at a
// time, moving the place after each batch is committed. A kill at any
// moment sends a batch again at worst, which the database ignores.
PushResult PushOutbox(const std::string& recordPath, Database& database, int stopFd = -1);

// "N records waiting for the database"
std::string WaitingText(size_t waiting);

struct SenderStatus {
  size_t waiting = 0;
  std::string lastError;  // "" once a pass went through
  size_t sent = 0;        // since the start
};

class OutboxSender {
 public:
  OutboxSender(std::string recordPath, std::string conninfo);
  ~OutboxSender();
  OutboxSender(const OutboxSender&) = delete;
  OutboxSender& operator=(const OutboxSender&) = delete;

  void Start();
  // Ends the thread; a connection under way is given up at once.
  void Stop();
  // A record was appended: send it soon (a pause after a failure still runs out).
  void Poke();
  SenderStatus Status() const;
  // Stops the thread, then sends what waits in one last pass, bounded by the
  // database's time limit and given up when `stopFd` becomes readable.
  PushResult Finish(int stopFd = -1);

 private:
  void Loop();

  std::string m_recordPath;
  std::string m_conninfo;
  std::thread m_thread;
  int m_stopFd = -1;  // eventfd: wakes a connection attempt
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stop = false;
  bool m_poked = false;
  SenderStatus m_status;
};
