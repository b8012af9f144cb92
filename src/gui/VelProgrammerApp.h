// The application object: runs the main window modally, then the program ends.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/WindowUnits.h"
#include "programming/Stages.h"

class FirmwareSet;

// What a released job fixes in the window.
struct WindowJob {
  int address = 1;
  Target target = Target::Automatic;
  std::string title;  // "job Order 4711, lot L2027-001"
};

class CVelProgrammerApp {
 public:
  // Returns false: there is nothing to run after the window closes.
  bool InitInstance();

  // From the command line: a firmware bundle's images (null: the built-in
  // ones), and the keys and choice for bundles loaded later.
  std::shared_ptr<const FirmwareSet> firmware;
  std::vector<std::string> trustedKeys;
  bool allowUnsigned = false;
  std::optional<WindowJob> job;
  // Start runs units of their own: a job's quota, a record, a database.
  std::optional<WindowUnitsSetup> units;
};
