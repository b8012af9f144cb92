// qx4400-loader: the QX4400 Program Loader's window.
#include <QApplication>
#include <QPixmap>
#include <cstring>

#include "gui/MainWindow.h"
#include "gui/VelProgrammerApp.h"

namespace {
CVelProgrammerApp theApp;

// For the documentation: save a picture of the window after start-up.
int SaveScreenshot(const char* path) {
  CMainWindow window;
  window.show();
  QApplication::processEvents();
  return window.grab().save(QString::fromLocal8Bit(path)) ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // A hidden option, not offered to users.
  if (argc == 3 && std::strcmp(argv[1], "--screenshot") == 0) return SaveScreenshot(argv[2]);
  theApp.InitInstance();
  return 0;
}
