// Command-line options of the simulated device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/SimAdapter.h"

inline constexpr int SIM_OPTIONS_OK = 0;
inline constexpr int SIM_OPTIONS_HELP = 1;     // --help: print the help and exit 0
inline constexpr int SIM_OPTIONS_VERSION = 2;  // --version: print the version and exit 0
inline constexpr int SIM_BAD_OPTION = -1;

struct SimVersions {
  uint8_t atmega[3];
  uint8_t dsp[2];
  char dspLetter;
};

// Fault injection; a negative page number or 0 probability means off.
struct SimFaults {
  bool silent = false;
  double drop = 0;
  double corrupt = 0;
  double noise = 0;
  int delayMs = 0;
  int stallAfterPage = -1;
  int hangupAfterPage = -1;
  int restartAfterPage = -1;
  // The first loseEnd end markers never arrive: the device asks for the end
  // page again, as a device that lost the frame does.
  int loseEnd = 0;
  bool noReport = false;
  bool modeRequest = false;
  bool identitySet = false;
  std::string identity;
  // A mode reply with refusedIdentity in place of a page request, then
  // silence until the next search.
  int refuseAfterPage = -1;
  bool refuseAtHandshake = false;
  std::string refusedIdentity = "UNKNOWN DEVICE";
};

struct SimOptions {
  int generation = 1;
  int address = 1;
  bool strictAddress = false;
  std::string link;
  int baud = 0;  // 0: no pacing
  AdapterModel adapter;  // --adapter; none: the host reads the line directly
  int finishMs = 1500;
  SimVersions versions{};  // filled from the generation unless --versions or --firmware
  std::string firmware;    // --firmware: a bundle whose versions the device reports
  bool reportVersionsSet = false;
  SimVersions reportVersions{};  // --report-versions: reported whatever was programmed
  int voltage = 3100;
  int tuning = 42;
  int io = -1;  // >= 0: answer status requests with an input/output report
  std::string dumpDir;
  int runs = 0;  // 0: until a signal
  uint64_t seed = 1;
  SimFaults faults;
  // Units come and go (0 or more: on; -1: off).
  int replugAfterRunMs = -1;  // unplug after each run's end, plug in a new pty after this
  int appearAfterMs = 0;      // the link appears this long after start
  int absentMs = -1;          // fixture: no unit for this long, then one until its run ends
  int presentMs = 1000;       // ... and this long after
  // Units the faults apply to, counted from 1; empty: every unit.
  std::vector<int> faultUnits;
};

// Fills options from argv[1..argc); on a bad option returns SIM_BAD_OPTION
// with a one-line reason in error.
int ParseSimOptions(int argc, const char* const* argv, SimOptions& options, std::string& error);

// "1.5.7,2.4.c": ATmega major.minor.patch, DSP/ARM major.minor.letter.
int ParseSimVersions(const std::string& text, SimVersions& versions);

// Versions the generation's own firmware records.
SimVersions DefaultSimVersions(int generation);

// The versions a firmware bundle carries for a generation, as a device
// programmed with it reports them; false with the reason when the bundle
// cannot be read or carries no such generation. Its signature is not asked
// for: a device takes what it is sent.
bool BundleSimVersions(const std::string& bundle, int generation, SimVersions& versions,
                       std::string& error);

const char* SimHelpText();
