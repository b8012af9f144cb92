#include "serial/PortWatcher.h"

#include <libudev.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "serial/SerialDevice.h"

namespace fs = std::filesystem;

namespace {

bool IsUsbSerialName(const std::string& name) {
  return name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0;
}

// udev gives a new node its group a moment after it appears.
constexpr auto kFreshFor = std::chrono::seconds(2);

std::string ComName(int number) { return "COM" + std::to_string(number); }

bool Listed(const std::vector<std::string>& listed, const std::string& name) {
  return std::find(listed.begin(), listed.end(), name) != listed.end();
}

}  // namespace

PortWatcher::PortWatcher(PortMap map, LinuxRoots roots)
    : m_map(std::move(map)),
      m_roots(std::move(roots)),
      m_watchFolder(!m_map.folder.empty() && !m_map.useDefaultTable) {
  if (m_watchFolder) {
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd >= 0 &&
        inotify_add_watch(m_fd, m_map.folder.c_str(),
                          IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB) < 0) {
      close(m_fd);
      m_fd = -1;
    }
    return;
  }
  // udev announces a device once its rules have run (group and mode set);
  // without udev (a container) the node's appearance in /dev has to do.
  std::error_code ec;
  if (m_roots.dev == "/dev" && fs::exists("/run/udev/control", ec)) {
    udev* u = udev_new();
    udev_monitor* monitor = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
    if (monitor && udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) == 0 &&
        udev_monitor_enable_receiving(monitor) == 0) {
      m_udev = u;
      m_monitor = monitor;
      m_fd = udev_monitor_get_fd(monitor);
      return;
    }
    if (monitor) udev_monitor_unref(monitor);
    if (u) udev_unref(u);
  }
  m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (m_fd >= 0 &&
      inotify_add_watch(m_fd, m_roots.dev.c_str(), IN_CREATE | IN_DELETE | IN_ATTRIB) < 0) {
    close(m_fd);
    m_fd = -1;
  }
}

PortWatcher::~PortWatcher() {
  if (m_monitor) {
    udev_monitor_unref(static_cast<udev_monitor*>(m_monitor));
    udev_unref(static_cast<udev*>(m_udev));
  } else if (m_fd >= 0) {
    close(m_fd);
  }
}

void PortWatcher::Drain() {
  if (m_fd < 0) return;
  if (m_monitor) {
    while (udev_device* device = udev_monitor_receive_device(static_cast<udev_monitor*>(m_monitor)))
      udev_device_unref(device);
    return;
  }
  char buffer[4096];
  while (read(m_fd, buffer, sizeof buffer) > 0) {
  }
}

std::vector<WatchedPort> PortWatcher::Scan() const {
  std::vector<WatchedPort> ports;
  std::error_code ec;
  if (m_watchFolder) {
    for (const auto& entry : fs::directory_iterator(m_map.folder, ec)) {
      const std::string name = entry.path().filename().string();
      const int number = ComNumber(name);
      if (number == 0 || name != ComName(number)) continue;
      const std::string path = ComDevicePath(number, m_map);
      if (!path.empty() && DeviceExists(path)) ports.push_back({name, path});
    }
  } else {
    for (const auto& entry : fs::directory_iterator(m_roots.dev, ec)) {
      const std::string file = entry.path().filename().string();
      if (!IsUsbSerialName(file)) continue;
      const std::string path = entry.path().string();
      // The name the window lists it under, where one reaches it.
      std::string name = path;
      for (int n = 1; n <= COM_NUMBER_MAX; ++n)
        if (ComDevicePath(n, m_map) == path) {
          name = ComName(n);
          break;
        }
      ports.push_back({name, path});
    }
  }
  std::sort(ports.begin(), ports.end(), [](const WatchedPort& a, const WatchedPort& b) {
    const int na = ComNumber(a.name), nb = ComNumber(b.name);
    return na != nb ? na < nb : a.name < b.name;
  });
  return ports;
}

void PortWatcher::Seed(const std::vector<std::string>& listed, Clock::time_point now) {
  const auto longAgo = now - 2 * kFreshFor;
  for (int n = 1; n <= COM_NUMBER_MAX; ++n) {
    const std::string path = ComDevicePath(n, m_map);
    if (path.empty() || !DeviceExists(path)) continue;
    if (!Listed(listed, ComName(n))) m_refused[n] = {ResolvedDevice(path), longAgo};
  }
}

PortListChange PortWatcher::Update(const std::vector<std::string>& listed, Clock::time_point now) {
  PortListChange change;
  for (int n = 1; n <= COM_NUMBER_MAX; ++n) {
    const std::string name = ComName(n);
    const std::string path = ComDevicePath(n, m_map);
    const bool there = !path.empty() && DeviceExists(path);
    const bool isListed = Listed(listed, name);
    if (!there) {
      m_refused.erase(n);
      if (isListed) change.gone.push_back(name);
      continue;
    }
    if (isListed) continue;
    const std::string device = ResolvedDevice(path);
    auto refused = m_refused.find(n);
    if (refused != m_refused.end() && refused->second.device == device &&
        now - refused->second.firstSeen > kFreshFor)
      continue;
    const int fd = OpenDevice(path.c_str());
    if (fd < 0) {
      if (refused == m_refused.end() || refused->second.device != device)
        m_refused[n] = {device, now};
      continue;
    }
    CloseDevice(fd);
    m_refused.erase(n);
    change.added.push_back({n, name, device, PortDescription(device, m_roots.sysfs)});
  }
  return change;
}
