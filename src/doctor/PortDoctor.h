// Why a port cannot be opened, and how to fix it: a list of findings per
// port (its name, the device, access, other programs, ModemManager, brltty,
// the adapter's latency, and on request an opening as the loader does it).
#pragma once

#include <string>
#include <vector>

#include "serial/LinuxFacts.h"
#include "serial/PortNames.h"

// Where the doctor looks. Tests point each at a small fake tree.
using DoctorRoots = LinuxRoots;

inline DoctorRoots DoctorRootsFromEnvironment() { return LinuxRootsFromEnvironment(); }

enum class Level { Ok, Warn, Fail };

// "ok", "warn", "fail".
const char* LevelName(Level level);

struct Finding {
  std::string check;  // "name", "device", "names", "access", "lock", "holders", "udev",
                      // "modemmanager", "brltty", "latency", "open"
  Level level = Level::Ok;
  std::string text;  // one line
  std::string fix;   // one line; "" when ok
};

struct PortReport {
  std::string port;    // as asked: "COMn" or a device path
  std::string device;  // the node it leads to; "" when it maps to nothing
  std::vector<Finding> findings;
};

// The ports to look at when none is named: every COM name whose entry or
// table device exists (a ports folder entry counts even when it leads
// nowhere), then every USB terminal under <sysfs>/class/tty that no name
// reaches, by its node under <dev>. A ports folder that alone maps the names
// (QX4400_PORTS_DIR) also alone chooses the ports.
std::vector<std::string> DoctorPortNames(const PortMap& map, const DoctorRoots& roots);

// Looks at a port without opening it; with `open`, also opens it as the
// loader does (which raises DTR) and closes it again.
PortReport DiagnosePort(const std::string& port, const PortMap& map, const DoctorRoots& roots,
                        bool open);

bool HasFailure(const PortReport& report);

// One line for a port that could not be opened: the most important finding
// that is not ok and its fix, e.g. "COM3 -> /dev/ttyUSB0: permission denied
// ...; fix: ...". `openError` is the errno of the failed opening (0: not known).
std::string OpenFailureVerdict(const std::string& port, const PortMap& map,
                               const DoctorRoots& roots, int openError = 0);

// The udev rules for the USB adapter behind a port: access for the user at
// the screen and the dialout group, ModemManager kept away, a stable name
// /dev/qx4400-<serial>, and 1 ms latency for FTDI adapters; with comments
// that say where the file goes and how to reload udev. "" with `problem` set
// when the port is no USB adapter.
std::string UdevRules(const std::string& port, const PortMap& map, const DoctorRoots& roots,
                      std::string& problem);

// The same rules as a commented template, for no port in particular.
std::string UdevRuleTemplate();
