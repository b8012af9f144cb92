#include "gui/VelProgrammerApp.h"

#include "gui/MainWindow.h"

bool CVelProgrammerApp::InitInstance() {
  CMainWindow dlg(nullptr, CurrentPortMap(), firmware);
  dlg.SetFirmwareTrust(trustedKeys, allowUnsigned);
  if (job) dlg.FixJob(job->address, job->target, QString::fromStdString(job->title));
  dlg.exec();  // the result is not looked at
  return false;
}
