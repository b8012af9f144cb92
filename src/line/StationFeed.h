// A station publishing its state: one more listener, which hands each change
// to the database sender (it writes the row on its own thread).
#pragma once

#include <memory>
#include <string>

#include "line/LineLoop.h"
#include "line/Station.h"
#include "records/Sender.h"

// Device text (taken as Latin-1, as the windows show it) as UTF-8 on one line.
std::string DeviceTextUtf8(const std::string& text);

// The words a dashboard shows for a port, as the station window says them.
std::string PortPhaseWord(PortPhase phase);  // absent, waiting, programming, passed, failed
std::string PortStageText(const StationPort& port, bool armed);

// The whole row of the station as it stands now.
StationState StationStateOf(const Station& station, const std::string& name,
                            const std::string& host);

class StationFeed : public StationListener {
 public:
  StationFeed(const Station& station, OutboxSender& sender, std::string name, LineLoop& loop);
  // Publishes the state now (also when armed or stopped).
  void Publish();

  // A port changes with every page: the row is built once per spacing, after
  // the changes of that time, never once per change.
  void OnPortChanged(const StationPort&) override { Soon(); }
  void OnPortRemoved(const std::string&) override { Soon(); }
  void OnUnit(const StationPort&, const UnitRecord&) override { Soon(); }

 private:
  void Soon();

  const Station& m_station;
  OutboxSender& m_sender;
  std::string m_name;
  std::string m_host;
  std::unique_ptr<TimerHost> m_timers;
  bool m_pending = false;
};
