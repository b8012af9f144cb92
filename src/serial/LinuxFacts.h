// What Linux tells about terminals and the processes around them, read from
// sysfs, /dev and /proc. Every reader takes its root, so tests point them at
// small fake trees; LinuxRootsFromEnvironment is the one place that lets the
// environment redirect them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

struct LinuxRoots {
  std::string sysfs = "/sys";
  std::string dev = "/dev";  // serial/by-id, serial/by-path and the nodes of USB terminals
  std::string proc = "/proc";
  std::string udevData = "/run/udev/data";
  std::string system;  // prefix of the paths where programs are installed ("" for /)
  // Read udev's database files under udevData rather than asking libudev,
  // which knows only the real system.
  bool udevFiles = false;
};

// The roots, each replaced by $QX4400_SYSFS_ROOT, $QX4400_DEV_ROOT,
// $QX4400_PROC_ROOT, $QX4400_UDEV_DATA_ROOT or $QX4400_SYSTEM_ROOT when set;
// a redirected sysfs or udev root reads udev's files.
LinuxRoots LinuxRootsFromEnvironment();

// The sysfs root alone, without allocating (a forked child may ask).
const char* SysfsRootFromEnvironment();

// First line of a sysfs or /proc attribute without trailing blanks; "" when
// absent. As the system gives it, for a udev rule that must match it.
std::string ReadRawFirstLine(const std::filesystem::path& file);

// The same, terminal-safe (TerminalText): fit to be shown or recorded.
std::string ReadFirstLine(const std::filesystem::path& file);

// Unix98 pseudo-terminal slaves have majors 136 to 143; sysfs knows nothing
// of them.
bool PseudoTerminalMajor(dev_t rdev);

// The number of the pseudo-terminal whose slave `st` is; -1 for anything else.
int PtyIndex(const struct stat& st);

// The folder of terminals in sysfs, <sysfsRoot>/class/tty, and of the
// terminal `name` in it.
std::filesystem::path TtyClassDir(const std::string& sysfsRoot);
std::filesystem::path TtyDir(const std::string& sysfsRoot, const std::string& name);

// The node a path finally leads to (links followed); the path itself when it
// leads nowhere.
std::string ResolvedDevice(const std::string& path);

// The USB device a terminal hangs under, as sysfs tells it. Its texts come
// from the device itself, so control characters in them are replaced.
struct UsbAdapter {
  std::string vendor;   // idVendor, "0403"
  std::string product;  // idProduct, "6001"
  std::string manufacturer;
  std::string name;  // the product string
  std::string serial;
  std::string rawSerial;  // as sysfs gives it, for a udev rule that must match it
  std::string dir;        // the USB device's folder in sysfs
};

// Looks for the USB device above `ttyDir` (a terminal's folder in sysfs, such
// as <sysfsRoot>/class/tty/ttyUSB0): the nearest ancestor with an idVendor.
// False when there is none.
bool FindUsbAdapter(const std::string& ttyDir, const std::string& sysfsRoot, UsbAdapter& adapter);

// The same for the terminal at `devicePath` (links followed).
std::optional<UsbAdapter> UsbAdapterOf(const std::string& devicePath,
                                       const std::string& sysfsRoot = "/sys");

// The entry of <devRoot>/serial/by-path that leads to the device; "" when none.
std::string ByPathName(const std::string& devicePath, const std::string& devRoot = "/dev");

// The USB serial number of the adapter behind a terminal, terminal-safe; ""
// when none.
std::string UsbSerialNumber(const std::string& devicePath, const std::string& sysfsRoot = "/sys");

// The USB adapter behind a terminal as "<manufacturer> <product>" (its
// vendor:product numbers where it names neither); "" when not USB.
std::string UsbAdapterName(const std::string& devicePath, const std::string& sysfsRoot = "/sys");

// The adapter's latency timer in milliseconds; none where it has no such timer.
std::optional<int> AdapterLatencyMs(const std::string& devicePath,
                                    const std::string& sysfsRoot = "/sys");
