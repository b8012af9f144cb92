// Stable names of a device node, for records: where a name's links lead, its
// /dev/serial/by-path name and the serial number of its USB adapter.
#pragma once

#include <optional>
#include <string>

// The node a path finally leads to (links followed); the path itself when it
// leads nowhere.
std::string ResolvedDevice(const std::string& path);

// The entry of <devRoot>/serial/by-path that leads to the device; "" when none.
std::string ByPathName(const std::string& devicePath, const std::string& devRoot = "/dev");

// The USB serial number of the adapter behind a terminal; "" when none.
std::string UsbSerialNumber(const std::string& devicePath, const std::string& sysfsRoot = "/sys");

// The USB adapter behind a terminal as "<manufacturer> <product>" (its
// vendor:product numbers where it names neither); "" when not USB.
std::string UsbAdapterName(const std::string& devicePath, const std::string& sysfsRoot = "/sys");

// The adapter's latency timer in milliseconds; none where it has no such timer.
std::optional<int> AdapterLatencyMs(const std::string& devicePath,
                                    const std::string& sysfsRoot = "/sys");
