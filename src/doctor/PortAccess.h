// Serial devices that exist but that this user may not open: a port list
// that comes out empty must say why.
#pragma once

#include <string>

#include "doctor/PortDoctor.h"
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
