// Hot-plug for every front end: which ports are there now, and a descriptor
// that wakes its owner when that may have changed: a ports folder's COMn
// entries (watched with inotify), or the machine's USB serial devices (udev's
// monitor when udev runs, else inotify on /dev). The station watches the
// ports that are there (Scan); the window's port list, the ports that can be
// opened (Update).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "serial/LinuxFacts.h"
#include "serial/PortNames.h"

struct WatchedPort {
  std::string name;        // "COMn", or the device path where no name reaches it
  std::string devicePath;  // what the name leads to
  bool operator==(const WatchedPort&) const = default;
};

// A port list's changes since it was filled: ports whose device went, and
// ports that appeared and can be opened.
struct PortListChange {
  std::vector<std::string> gone;  // listed names whose device is no longer there
  std::vector<PortInfo> added;    // in ascending order
  bool Empty() const { return gone.empty() && added.empty(); }
};

class PortWatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // A map with an exclusive folder (QX4400_PORTS_DIR) watches that folder;
  // any other map watches USB serial devices under the dev root.
  explicit PortWatcher(PortMap map, LinuxRoots roots = {});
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
  // Where it looks; the descriptions of the ports it finds come from there.
  const LinuxRoots& Roots() const { return m_roots; }

  // For a list of the ports that can be opened. A listed port is never
  // opened again to keep it listed; a port that could not be opened is tried
  // again only when its device changes (or, freshly made, until udev has
  // given it its group). Seed: ports there now but not listed could not be
  // opened when the list was filled.
  void Seed(const std::vector<std::string>& listed, Clock::time_point now);
  // What changed against the names listed now.
  PortListChange Update(const std::vector<std::string>& listed, Clock::time_point now);

 private:
  struct Refused {
    std::string device;
    Clock::time_point firstSeen;
  };
  PortMap m_map;
  LinuxRoots m_roots;
  bool m_watchFolder;
  std::map<int, Refused> m_refused;  // by COM number
  int m_fd = -1;
  void* m_udev = nullptr;     // struct udev*
  void* m_monitor = nullptr;  // struct udev_monitor*
};
