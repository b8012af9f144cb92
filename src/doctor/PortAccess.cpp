#include "doctor/PortAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "doctor/PortExam.h"
#include "serial/SerialDevice.h"

DeniedPorts FindDeniedPorts(const PortMap& map, const DoctorRoots& roots) {
  DeniedPorts denied;
  for (int n = 1; n <= COM_NUMBER_MAX; ++n) {
    const std::string path = ComDevicePath(n, map);
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0) continue;
    if (errno != EACCES && errno != EPERM) continue;
    if (denied.count++ == 0)
      denied.verdict = OpenFailureVerdict("COM" + std::to_string(n), map, roots, EACCES);
  }
  return denied;
}

std::string DeniedPortsNote(const DeniedPorts& denied) {
  if (denied.count == 0) return "";
  const std::string head =
      denied.count == 1
          ? "1 serial port exists that you may not open: "
          : std::to_string(denied.count) + " serial ports exist that you may not open; the first: ";
  return head + denied.verdict;
}

std::vector<HeldPort> FindHeldPorts(const PortMap& map, const DoctorRoots& roots,
                                    const std::vector<int>& openable) {
  std::vector<HeldPort> held;
  for (int n = 1; n <= COM_NUMBER_MAX; ++n) {
    if (std::find(openable.begin(), openable.end(), n) != openable.end()) continue;
    const std::string path = ComDevicePath(n, map);
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) continue;
    // Only a terminal is a port, whoever holds anything else.
    if (CheckTerminalNode(path.c_str(), roots.sysfs.c_str()) != 0) continue;
    // A denied port is counted as such, not as held.
    if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) != 0) continue;
    HeldPort port;
    port.number = n;
    port.name = "COM" + std::to_string(n);
    std::error_code ec;
    const std::filesystem::path device = std::filesystem::canonical(path, ec);
    port.devicePath = ec ? path : device.string();
    const std::vector<pid_t> lockers = FindFlockHolders(roots.proc, st.st_dev, st.st_ino);
    if (!lockers.empty())
      port.holder = {lockers.front(), ProcessCommand(roots.proc, lockers.front())};
    if (port.holder.command.empty()) {
      // The exclusive flag alone, or a lock its taker handed on to a child:
      // whoever has it open, but the other end of a pseudo-terminal.
      Holders openers = FindHolders(roots.proc, st.st_rdev, PtyIndex(st));
      std::erase_if(openers.processes, [&](const ProcessInfo& p) {
        return std::any_of(openers.masters.begin(), openers.masters.end(),
                           [&](const ProcessInfo& m) { return m.pid == p.pid; });
      });
      if (!openers.processes.empty())
        port.holder = openers.processes.front();
      else if (lockers.empty())
        continue;  // closed again since it was tried
    }
    held.push_back(std::move(port));
  }
  return held;
}

std::string HeldPortText(const HeldPort& port) {
  return "in use by " + std::to_string(port.holder.pid) + " (" +
         (port.holder.command.empty() ? std::string("gone") : port.holder.command) + ")";
}

std::string HeldPortsNote(size_t count) {
  if (count == 0) return "";
  return count == 1 ? "1 serial port is in use by another program"
                    : std::to_string(count) + " serial ports are in use by other programs";
}
