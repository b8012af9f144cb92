// The station under systemd: readiness, status and the watchdog through
// sd_notify, and each unit's line to the journal with its fields. Outside
// systemd (no NOTIFY_SOCKET, no JOURNAL_STREAM) both stay silent.
#pragma once

#include <QTimer>
#include <string>

#include "line/Station.h"

class ServiceNotifier : public StationListener {
 public:
  ServiceNotifier();
  bool Enabled() const { return m_enabled; }

  // The station is armed: READY=1, and the watchdog pings start. They come
  // from a timer of the station's own loop, so a loop that stalls stops them.
  void Ready(const Station& station);
  // Said once, at the first signal or end.
  void Stopping();
  void OnUnit(const StationPort& port, const UnitRecord& record) override;
  // STATUS= again (the records waiting change without a unit).
  void UpdateStatus();

 private:
  std::string StatusText() const;
  const Station* m_station = nullptr;
  bool m_enabled = false;
  bool m_stopping = false;
  QTimer m_watchdog;
  std::string m_lastStatus;
};

// True when standard output is the journal's stream (JOURNAL_STREAM names it).
bool OutputIsJournal();

// Sends a unit's line to the journal with its fields (the job's id when the
// unit ran under one); false when the journal did not take it.
bool SendUnitToJournal(const StationPort& port, const UnitRecord& record, const std::string& line);
