// main() for the Qt tests: a QApplication on the offscreen platform and an
// empty ports folder, so that no test sees the machine's serial ports.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>
#include <ostream>

// Readable values in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

int main(int argc, char** argv) {
  // ctest sets the platform; test discovery at build time runs us too.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir ports;
  qputenv("QX4400_PORTS_DIR", ports.path().toLocal8Bit());
  // Settings a window keeps go to a folder of this run.
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
