#include "gui/VelProgrammerApp.h"

#include "gui/MainWindow.h"

bool CVelProgrammerApp::InitInstance() {
  CMainWindow dlg(nullptr, CurrentPortMap(), firmware);
  dlg.SetFirmwareTrust(trustedKeys, allowUnsigned);
  dlg.exec();  // the result is not looked at
  return false;
}
