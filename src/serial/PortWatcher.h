// Which ports are there now, and a descriptor that wakes its owner when that
// may have changed: a ports folder's COMn entries (watched with inotify), or
// the machine's USB serial devices (udev's monitor when udev runs, else
// inotify on /dev).
#pragma once

#include <string>
#include <vector>

#include "serial/PortNames.h"

struct WatchedPort {
  std::string name;        // "COMn", or the device path where no name reaches it
  std::string devicePath;  // what the name leads to
  bool operator==(const WatchedPort&) const = default;
};

class PortWatcher {
 public:
  // A map with an exclusive folder (QX4400_PORTS_DIR) watches that folder;
  // any other map watches USB serial devices under devRoot.
  explicit PortWatcher(PortMap map, std::string devRoot = "/dev");
  ~PortWatcher();
  PortWatcher(const PortWatcher&) = delete;
  PortWatcher& operator=(const PortWatcher&) = delete;

  // Readable when something changed; -1 when no notification could be set
  // up (the owner then only rescans now and then).
  int Fd() const { return m_fd; }
  // Takes what made Fd() readable.
  void Drain();
  // The ports present now, in name order: entries whose device exists.
  std::vector<WatchedPort> Scan() const;
  bool WatchesFolder() const { return m_watchFolder; }

 private:
  PortMap m_map;
  std::string m_devRoot;
  bool m_watchFolder;
  int m_fd = -1;
  void* m_udev = nullptr;     // struct udev*
  void* m_monitor = nullptr;  // struct udev_monitor*
};
