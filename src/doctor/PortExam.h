// Inside the port doctor: what a port name leads to (Inspect), the checks
// run on it (RunChecks) and the texts they share with the verdict and the
// udev rules.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "doctor/PortDoctor.h"
#include "serial/PortNames.h"

// Where a name leads, and what is there.
struct PortNode {
  std::string port;
  std::string path;      // what the loader opens; "" when the name maps to nothing
  std::string entry;     // the ports folder entry the name maps through
  std::string linkText;  // what that entry's link says
  std::string device;    // the node: the entry's target made absolute, or `path`
  bool exists = false;
  int statError = 0;
  struct stat st {};
  bool pty = false;
  std::string ttyDir;  // the terminal's folder in sysfs; "" when unknown
  std::string ttyName;
  bool usb = false;
  UsbAdapter adapter;
  std::string driver;
};

// Looks at what `port` leads to, without opening anything.
PortNode InspectPort(const std::string& port, const PortMap& map, const DoctorRoots& roots);

// Every check in order, until one finds that nothing further can be seen;
// with `open`, the opening as the loader does it as well.
PortReport RunChecks(const PortNode& node, const PortMap& map, const DoctorRoots& roots, bool open);

// "COM3 -> /dev/ttyUSB0: ", or "" when the name maps to nothing.
std::string VerdictPrefix(const PortNode& node);

// `command` in back quotes.
std::string Quoted(const std::string& command);

// The command that prints the udev rules for a port.
std::string EmitUdevCommand(const std::string& port);

// Said of a holder that is one of our own loaders: ending it mid-run leaves
// the device half-written, so it is never told to be killed.
inline constexpr const char* kLoaderBusy = ": a loader, so a programming run may be in progress";
inline constexpr const char* kWaitForLoader =
    "wait for its run to end (stopping it half-way leaves the device half-written), or choose "
    "another port";
