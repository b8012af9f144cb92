#include "doctor/PortAccess.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
