// The application object: runs the main window modally, then the program ends.
#pragma once

class CVelProgrammerApp {
 public:
  // Returns false: there is nothing to run after the window closes.
  bool InitInstance();
};
