#include "gui/VelProgrammerApp.h"

#include "gui/MainWindow.h"

bool CVelProgrammerApp::InitInstance() {
  CMainWindow dlg;
  dlg.exec();  // the result is not looked at
  return false;
}
