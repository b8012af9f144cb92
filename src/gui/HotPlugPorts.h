// The port list's changes since it was filled: ports whose device went, and
// ports that appeared and can be opened. A listed port is never opened again
// to keep it listed; a port that could not be opened is tried again only
// when its device changes (or, freshly made, until udev has given it its
// group).
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "serial/PortNames.h"
#include "serial/PortWatcher.h"

struct PortListChange {
  std::vector<std::string> gone;  // listed names whose device is no longer there
  std::vector<PortInfo> added;    // in ascending order
  bool Empty() const { return gone.empty() && added.empty(); }
};

class HotPlugPorts {
 public:
  HotPlugPorts(PortMap map, std::string sysfsRoot);
  ~HotPlugPorts();
  HotPlugPorts(const HotPlugPorts&) = delete;
  HotPlugPorts& operator=(const HotPlugPorts&) = delete;

  // Called from the event loop when ports may have changed (the watcher
  // rang, or the slow rescan came round).
  std::function<void()> onMaybeChanged;

  // Ports there now but not listed could not be opened when the list was
  // filled: they are not tried again until their device changes.
  void Seed(const std::vector<std::string>& listed);
  // What changed against the names listed now.
  PortListChange Update(const std::vector<std::string>& listed);

 private:
  struct Refused {
    std::string device;
    std::chrono::steady_clock::time_point firstSeen;
  };
  PortMap m_map;
  std::string m_sysfsRoot;
  PortWatcher m_watcher;
  std::unique_ptr<QSocketNotifier> m_notifier;
  QTimer m_rescan;
  std::map<int, Refused> m_refused;  // by COM number
};
