// Serial devices that exist but that this user may not open: a port list
// that comes out empty must say why.
#pragma once

#include <string>
#include <vector>

#include "doctor/PortDoctor.h"
#include "doctor/SysInfo.h"
#include "serial/PortNames.h"

struct DeniedPorts {
  int count = 0;
  // The doctor's one-line verdict for the first of them, with its fix.
  std::string verdict;
};

// The COM names whose device exists but refuses this user (permission).
DeniedPorts FindDeniedPorts(const PortMap& map, const DoctorRoots& roots);

// One line for the user, "" when no device is denied.
std::string DeniedPortsNote(const DeniedPorts& denied);

// A port that exists but that another program holds: its lock (flock), or
// its exclusive flag with the device open.
struct HeldPort {
  int number = 0;
  std::string name;  // COMn
  std::string devicePath;
  ProcessInfo holder;  // command "" when it cannot be told
};

// The COM names, other than those in `openable`, whose device another
// process holds. Nothing is opened.
std::vector<HeldPort> FindHeldPorts(const PortMap& map, const DoctorRoots& roots,
                                    const std::vector<int>& openable);

// "in use by 4711 (qx4400-cli)"
std::string HeldPortText(const HeldPort& port);

// "6 serial ports are in use by other programs", "" for none.
std::string HeldPortsNote(size_t count);
