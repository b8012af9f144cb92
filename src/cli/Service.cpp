/*
 * Tells systemd how the station is doing and hands each unit's result to the journal. The notifier
 * stays mute without NOTIFY_SOCKET, and its status text stays empty until Ready has given it a
 * station to read counters from. From then on units, a periodic caller and the watchdog timer each
 * send their own messages, with m_lastStatus remembering the last text sent.
 */
#include "cli/Service.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "serial/TerminalText.h"

ServiceNotifier::ServiceNotifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  m_enabled = socket != nullptr && *socket != '\0';
  // The ping hangs on the timer from the start, but nothing is sent until Ready starts the timer.
  // The 0 keeps NOTIFY_SOCKET in the environment, which later calls still need.
  QObject::connect(&m_watchdog, &QTimer::timeout, [] { sd_notify(0, "WATCHDOG=1"); });
}

std::string ServiceNotifier::StatusText() const {
  if (m_station == nullptr) return "";
  const StationCounters counters = m_station->Counters();
  std::string text =
      "passed " + std::to_string(counters.passed) + ", failed " + std::to_string(counters.failed);
  if (const auto status = m_station->DatabaseStatus())
    text += ", records waiting " + std::to_string(status->waiting);
  return text;
}

void ServiceNotifier::Ready(const Station& station) {
  // Only the pointer is kept, so the station must outlive every later UpdateStatus and OnUnit.
  m_station = &station;
  if (!m_enabled) return;
  m_lastStatus = StatusText();
  sd_notify(0, ("READY=1\nSTATUS=" + m_lastStatus).c_str());
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // Three pings a period: one late timer still keeps the service alive.
    const auto interval = static_cast<int>(std::max<uint64_t>(usec / 3000, 1));
    // systemd gives microseconds and QTimer takes milliseconds, so dividing by 3000 gives a third
    // of the period: 30000000 becomes 10000 ms. The floor of 1 avoids a zero interval, which would
    // fire on every pass of the loop.
    m_watchdog.start(interval);
    sd_notify(0, "WATCHDOG=1");
  }
}

void ServiceNotifier::Stopping() {
  if (!m_enabled || m_stopping) return;
  m_stopping = true;
  sd_notify(0, "STOPPING=1");
}

void ServiceNotifier::UpdateStatus() {
  if (!m_enabled || m_station == nullptr) return;
  const std::string text = StatusText();
  // The caller may poll as often as it likes; an unchanged text costs no message.
  if (text == m_lastStatus) return;
  m_lastStatus = text;
  sd_notify(0, ("STATUS=" + text).c_str());
}

void ServiceNotifier::OnUnit(const StationPort& /*port*/, const UnitRecord& /*record*/) {
  if (!m_enabled || m_station == nullptr) return;
  m_lastStatus = StatusText();
  sd_notify(0, ("STATUS=" + m_lastStatus).c_str());
}

bool OutputIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  uintmax_t device = 0, inode = 0;
  // The variable holds "device:inode". Comparing both with standard output's own numbers matters
  // because the variable is inherited even when the output has been redirected elsewhere.
  if (std::sscanf(stream, "%ju:%ju", &device, &inode) != 2) return false;
  struct stat st {};
  if (fstat(STDOUT_FILENO, &st) != 0) return false;
  return static_cast<uintmax_t>(st.st_dev) == device && static_cast<uintmax_t>(st.st_ino) == inode;
}

bool SendUnitToJournal(const StationPort& port, const UnitRecord& record, const std::string& line) {
  // Each field is its own vector, so a newline in a value cannot forge
  // another field; the text is made safe for whoever reads it all the same.
  std::vector<std::string> fields{
      "MESSAGE=" + line,
      "PRIORITY=" + std::to_string(record.passed ? LOG_INFO : LOG_WARNING),
      "SYSLOG_IDENTIFIER=qx4400-station",
      "QX4400_UNIT_ID=" + TerminalText(record.unitId),
      "QX4400_PORT=" + TerminalText(port.name),
      std::string("QX4400_RESULT=") + (record.passed ? "pass" : "fail"),
  };
  if (record.serial) fields.push_back("QX4400_SERIAL=" + TerminalText(*record.serial));
  if (record.job) fields.push_back("QX4400_JOB=" + TerminalText(record.job->jobId));
  std::vector<iovec> vectors;
  // The vectors point into the strings of fields, so fields must be complete before this loop and
  // stay alive until the send.
  for (std::string& field : fields) vectors.push_back({field.data(), field.size()});
  return sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) == 0;
}
