// The application object: runs the main window modally, then the program ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

class FirmwareSet;

class CVelProgrammerApp {
 public:
  // Returns false: there is nothing to run after the window closes.
  bool InitInstance();

  // From the command line: a firmware bundle's images (null: the built-in
  // ones), and the keys and choice for bundles loaded later.
  std::shared_ptr<const FirmwareSet> firmware;
  std::vector<std::string> trustedKeys;
  bool allowUnsigned = false;
};
