/*
 * Reads facts about terminals from sysfs and /dev, under roots that the caller passes in. The USB
 * questions share one path: a device path is resolved to its node, the node's name selects a
 * folder under class/tty, and FindUsbAdapter climbs from there to the USB device. Attribute files
 * go through ReadRawFirstLine, where a missing file and an empty one look alike. Texts meant for
 * display pass through TerminalText as well.
 */
#include "serial/LinuxFacts.h"

#include <sys/sysmacros.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "serial/TerminalText.h"

namespace fs = std::filesystem;

namespace {

// The variables that redirect a root; a blank one counts as unset.
const char* Redirected(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string TtyName(const std::string& devicePath) {
  return fs::path(ResolvedDevice(devicePath)).filename().string();
}

}  // namespace

LinuxRoots LinuxRootsFromEnvironment() {
  LinuxRoots roots;
  auto take = [](const char* variable, std::string& root) {
    const char* value = Redirected(variable);
    if (value != nullptr) root = value;
    // Tells whether the variable was set, which the caller needs for udevFiles.
    return value != nullptr;
  };
  const bool sysfs = take("QX4400_SYSFS_ROOT", roots.sysfs);
  take("QX4400_DEV_ROOT", roots.dev);
  take("QX4400_PROC_ROOT", roots.proc);
  const bool udev = take("QX4400_UDEV_DATA_ROOT", roots.udevData);
  take("QX4400_SYSTEM_ROOT", roots.system);
  // Both calls have been made by now; written inside this expression, the second would be skipped
  // whenever the first is true, and its root would stay unchanged.
  roots.udevFiles = sysfs || udev;
  return roots;
}

const char* SysfsRootFromEnvironment() {
  const char* root = Redirected("QX4400_SYSFS_ROOT");
  // The pointer leads into the environment or to a literal, so the caller must not free it, and a
  // later change of the environment may invalidate it.
  return root != nullptr ? root : "/sys";
}

std::string ReadRawFirstLine(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

std::string ReadFirstLine(const fs::path& file) { return TerminalText(ReadRawFirstLine(file)); }

bool PseudoTerminalMajor(dev_t rdev) { return major(rdev) >= 136 && major(rdev) <= 143; }

int PtyIndex(const struct stat& st) {
  if (!S_ISCHR(st.st_mode) || !PseudoTerminalMajor(st.st_rdev)) return -1;
  // Each major covers 256 terminals: 136:5 is number 5, 137:2 is 2 + 256 * 1 = 258.
  return static_cast<int>(minor(st.st_rdev) + 256 * (major(st.st_rdev) - 136));
}

fs::path TtyClassDir(const std::string& sysfsRoot) { return fs::path(sysfsRoot) / "class" / "tty"; }

fs::path TtyDir(const std::string& sysfsRoot, const std::string& name) {
  return TtyClassDir(sysfsRoot) / name;
}

std::string ResolvedDevice(const std::string& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  return ec ? path : resolved.string();
}

bool FindUsbAdapter(const std::string& ttyDir, const std::string& sysfsRoot, UsbAdapter& adapter) {
  std::error_code ec;
  // Made canonical like the start folder below, because the climb compares the two paths as text
  // to know where to stop.
  const fs::path root = fs::canonical(sysfsRoot, ec);
  if (ec) return false;
  fs::path dir = fs::canonical(fs::path(ttyDir) / "device", ec);
  if (ec) return false;
  // The second condition ends the climb at "/", whose parent is itself, when the device lies
  // outside the root.
  for (; dir != root && dir != dir.parent_path(); dir = dir.parent_path()) {
    const std::string vendor = ReadFirstLine(dir / "idVendor");
    // A folder without idVendor is an interface, a hub port or the like; adapter stays untouched
    // until one is found.
    if (vendor.empty()) continue;
    adapter.vendor = vendor;
    adapter.product = ReadFirstLine(dir / "idProduct");
    adapter.manufacturer = ReadFirstLine(dir / "manufacturer");
    adapter.name = ReadFirstLine(dir / "product");
    adapter.rawSerial = ReadRawFirstLine(dir / "serial");
    adapter.serial = TerminalText(adapter.rawSerial);
    adapter.dir = dir.string();
    return true;
  }
  return false;
}

std::optional<UsbAdapter> UsbAdapterOf(const std::string& devicePath,
                                       const std::string& sysfsRoot) {
  const std::string name = TtyName(devicePath);
  if (name.empty()) return std::nullopt;
  UsbAdapter adapter;
  if (!FindUsbAdapter(TtyDir(sysfsRoot, name).string(), sysfsRoot, adapter)) return std::nullopt;
  return adapter;
}

std::string ByPathName(const std::string& devicePath, const std::string& devRoot) {
  const std::string device = ResolvedDevice(devicePath);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path(devRoot) / "serial" / "by-path", ec)) {
    std::error_code linkError;
    const fs::path target = fs::canonical(entry.path(), linkError);
    if (!linkError && target == device) return entry.path().string();
  }
  return "";
}

std::string UsbSerialNumber(const std::string& devicePath, const std::string& sysfsRoot) {
  const std::optional<UsbAdapter> usb = UsbAdapterOf(devicePath, sysfsRoot);
  return usb ? usb->serial : "";
}

std::string UsbAdapterName(const std::string& devicePath, const std::string& sysfsRoot) {
  const std::optional<UsbAdapter> usb = UsbAdapterOf(devicePath, sysfsRoot);
  if (!usb) return "";
  std::string text = usb->manufacturer;
  if (!usb->name.empty()) text += (text.empty() ? "" : " ") + usb->name;
  return text.empty() ? usb->vendor + ":" + usb->product : text;
}

std::optional<int> AdapterLatencyMs(const std::string& devicePath, const std::string& sysfsRoot) {
  const std::string name = TtyName(devicePath);
  if (name.empty()) return std::nullopt;
  const std::string value = ReadRawFirstLine(TtyDir(sysfsRoot, name) / "device" / "latency_timer");
  char* end = nullptr;
  // strtol returns LONG_MAX on overflow, so the upper limit rejects that too and keeps the cast to
  // int exact. "16" gives 16; a text without leading digits leaves end at the start and gives no
  // value.
  const long ms = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || end == value.c_str() || ms < 0 || ms > 1000000) return std::nullopt;
  return static_cast<int>(ms);
}
