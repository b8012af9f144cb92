#include "gui/VelProgrammerApp.h"

#include "gui/MainWindow.h"

bool CVelProgrammerApp::InitInstance() {
  CMainWindow dlg(nullptr, CurrentPortMap(), firmware);
  dlg.SetFirmwareTrust(trustedKeys, allowUnsigned);
  // ~/.config/qx4400-loader/loader.conf
  dlg.KeepSettings(std::make_unique<QSettings>(QStringLiteral("qx4400-loader"),
                                               QStringLiteral("loader")));
  if (job) dlg.FixJob(job->address, job->target, QString::fromStdString(job->title));
  if (units) dlg.RunUnits(std::move(*units));
  dlg.exec();  // the result is not looked at
  return false;
}
