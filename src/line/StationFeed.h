// A station publishing its state: one more listener, which hands each change
// to the database sender (it writes the row on its own thread).
#pragma once

#include "line/Station.h"
#include "records/Sender.h"

// Device text (taken as Latin-1, as the windows show it) as UTF-8 on one line.
std::string DeviceTextUtf8(const std::string& text);

// The words a dashboard shows for a port, as the station window says them.
std::string PortPhaseWord(PortPhase phase);  // absent, waiting, programming, passed, failed
std::string PortStageText(const StationPort& port, bool armed);

// The whole row of the station as it stands now.
StationState StationStateOf(const Station& station, const std::string& name);

class StationFeed : public StationListener {
 public:
  StationFeed(const Station& station, OutboxSender& sender, std::string name);
  // Publishes the state now (also when armed or stopped).
  void Publish();

  void OnPortChanged(const StationPort&) override { Publish(); }
  void OnPortRemoved(const std::string&) override { Publish(); }
  void OnUnit(const StationPort&, const UnitRecord&) override { Publish(); }

 private:
  const Station& m_station;
  OutboxSender& m_sender;
  std::string m_name;
};
