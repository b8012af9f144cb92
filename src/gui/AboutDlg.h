// The About box, template 100: the program's icon, its version and the
// firmware versions it carries, with an OK button.
#pragma once

#include <QDialog>

class FirmwareSet;

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  // firmware: the set the window programs with; a bundle is named below the
  // built-in versions.
  explicit CAboutDlg(QWidget* parent = nullptr, const FirmwareSet* firmware = nullptr);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
};
