// Stable names of a device node, for records: where a name's links lead, its
// /dev/serial/by-path name and the serial number of its USB adapter.
#pragma once

#include <string>

// The node a path finally leads to (links followed); the path itself when it
// leads nowhere.
std::string ResolvedDevice(const std::string& path);

// The entry of <devRoot>/serial/by-path that leads to the device; "" when none.
std::string ByPathName(const std::string& devicePath, const std::string& devRoot = "/dev");

// The USB serial number of the adapter behind a terminal; "" when none.
std::string UsbSerialNumber(const std::string& devicePath, const std::string& sysfsRoot = "/sys");
