// qx4400-cli doctor --service: the station service's set-up as the unit
// runs it (its user and groups, the config, the state folder, the devices
// under its device policy, the database), each finding with its fix.
#pragma once

#include <string>
#include <vector>

struct ServiceDoctorRequest {
  std::string config = "/etc/qx4400-loader/station.conf";
  std::string stateDir = "/var/lib/qx4400-loader";
  std::string user = "qx4400";
};

struct ServiceFinding {
  std::string check;  // "user", "config", ...
  bool ok = false;
  std::string text;
  std::string fix;  // "" when ok
};

std::vector<ServiceFinding> CheckService(const ServiceDoctorRequest& request);

// Prints the findings; 0 when none failed, else 1.
int RunServiceDoctor(const ServiceDoctorRequest& request);
