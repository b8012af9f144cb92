#include "gui/HotPlugPorts.h"

#include <algorithm>
#include <filesystem>

#include "serial/SerialDevice.h"

namespace {
// Not every change rings (a ports folder beside the default table is not
// watched), so the list is also looked at now and then.
constexpr int kRescanMs = 1000;
// udev gives a new node its group a moment after it appears.
constexpr auto kFreshFor = std::chrono::seconds(2);

std::string Resolved(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path device = std::filesystem::canonical(path, ec);
  return ec ? path : device.string();
}
}  // namespace

HotPlugPorts::HotPlugPorts(PortMap map, std::string sysfsRoot)
    : m_map(map), m_sysfsRoot(std::move(sysfsRoot)), m_watcher(std::move(map)) {
  m_rescan.setInterval(kRescanMs);
  QObject::connect(&m_rescan, &QTimer::timeout, [this] {
    if (onMaybeChanged) onMaybeChanged();
  });
  m_rescan.start();
  if (m_watcher.Fd() >= 0) {
    m_notifier = std::make_unique<QSocketNotifier>(m_watcher.Fd(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
      m_watcher.Drain();
      if (onMaybeChanged) onMaybeChanged();
    });
  }
}

HotPlugPorts::~HotPlugPorts() = default;

void HotPlugPorts::Seed(const std::vector<std::string>& listed) {
  const auto longAgo = std::chrono::steady_clock::now() - 2 * kFreshFor;
  for (int n = 1; n <= COM_NUMBER_MAX; ++n) {
    const std::string path = ComDevicePath(n, m_map);
    if (path.empty() || !DeviceExists(path)) continue;
    if (std::find(listed.begin(), listed.end(), "COM" + std::to_string(n)) == listed.end())
      m_refused[n] = {Resolved(path), longAgo};
  }
}

PortListChange HotPlugPorts::Update(const std::vector<std::string>& listed) {
  PortListChange change;
  const auto now = std::chrono::steady_clock::now();
  for (int n = 1; n <= COM_NUMBER_MAX; ++n) {
    const std::string name = "COM" + std::to_string(n);
    const std::string path = ComDevicePath(n, m_map);
    const bool there = !path.empty() && DeviceExists(path);
    const bool isListed = std::find(listed.begin(), listed.end(), name) != listed.end();
    if (!there) {
      m_refused.erase(n);
      if (isListed) change.gone.push_back(name);
      continue;
    }
    if (isListed) continue;
    const std::string device = Resolved(path);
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
    change.added.push_back({n, name, device, PortDescription(device, m_sysfsRoot)});
  }
  return change;
}
