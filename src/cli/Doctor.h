// qx4400-cli doctor: why a port cannot be opened, and how to fix it.
#pragma once

#include <string>
#include <vector>

#include "cli/ServiceDoctor.h"

namespace CLI {
class App;
}

struct DoctorRequest {
  std::vector<std::string> ports;  // none: every port worth a look
  bool open = false;
  bool json = false;
  bool emitUdev = false;
  bool service = false;  // the station service's set-up instead of ports
  ServiceDoctorRequest serviceSetup;
};

// Adds the subcommand and its options to `cli`.
CLI::App* AddDoctorCommand(CLI::App& cli, DoctorRequest& request);

// Prints the findings (or the udev rules); 0 when nothing failed, else 1.
int RunDoctor(const DoctorRequest& request);
