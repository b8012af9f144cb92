// qx4400-loader: the QX4400 Program Loader's window.
#include <QApplication>
#include <QComboBox>
#include <QPixmap>
#include <QProgressBar>
#include <QTimer>
#include <cstring>

#include "app/resource.h"
#include "gui/MainWindow.h"
#include "gui/VelProgrammerApp.h"

namespace {
CVelProgrammerApp theApp;

// For the documentation: save a picture of the window after start-up, or
// (duringRun) of a run on the first listed port once it is well under way.
int SaveScreenshot(const char* path, bool duringRun) {
  CMainWindow window;
  window.show();
  QApplication::processEvents();
  if (duringRun) {
    auto* combo = qobject_cast<QComboBox*>(window.Control(IDC_COMBO_PORT));
    if (combo == nullptr || combo->count() == 0) return 1;
    combo->setCurrentIndex(0);
    window.Dialog().OnPortSelChange();
    window.Dialog().OnBnClickedStart();
    QProgressBar* bar = window.RunProgress();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (bar->isVisible() && bar->maximum() > 1 && bar->value() * 5 >= bar->maximum() * 2)
        QApplication::exit(0);
    });
    poll.start(20);
    QApplication::exec();
  }
  return window.grab().save(QString::fromLocal8Bit(path)) ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // A hidden option, not offered to users.
  if (argc == 3 && std::strcmp(argv[1], "--screenshot") == 0) return SaveScreenshot(argv[2], false);
  if (argc == 3 && std::strcmp(argv[1], "--screenshot-run") == 0)
    return SaveScreenshot(argv[2], true);
  theApp.InitInstance();
  return 0;
}
