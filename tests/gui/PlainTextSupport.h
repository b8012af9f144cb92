// Text from a device or sysfs as the tests feed it to the windows and read it back.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>
#include <QTextDocument>
#include <string>

// What a user reads in a tooltip: Qt renders one that looks like HTML as rich text.
inline QString ShownToolTip(const QString& tip) {
  QTextDocument document;
  if (Qt::mightBeRichText(tip))
    document.setHtml(tip);
  else
    document.setPlainText(tip);
  return document.toPlainText();
}

// A USB adapter in a small sysfs tree whose product string is HTML.
class FakeSysfs {
 public:
  explicit FakeSysfs(const QString& product) {
    const QString usb = dir.path() + "/devices/usb1/1-1";
    QDir().mkpath(usb + "/1-1:1.0/ttyUSB9");
    QDir().mkpath(dir.path() + "/class/tty/ttyUSB9");
    Write(usb + "/idVendor", "0403");
    Write(usb + "/idProduct", "6001");
    Write(usb + "/manufacturer", "FTDI");
    Write(usb + "/product", product);
    Write(usb + "/serial", "A1<i>B2");
    QFile::link(usb + "/1-1:1.0", dir.path() + "/class/tty/ttyUSB9/device");
  }
  std::string Root() const { return dir.path().toStdString(); }

 private:
  static void Write(const QString& path, const QString& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8() + "\n");
  }
  QTemporaryDir dir;
};
