#include "gui/AboutDlg.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "app/resource.h"
#include "firmware/FirmwareSet.h"
#include "gui/DialogUnits.h"
#include "gui/ProgramIcon.h"

namespace {
constexpr ControlTemplate kAboutTemplate[] = {
    {IDR_MAINFRAME, ControlKind::Icon, "", 11, 17, 21, 20},
    {0, ControlKind::TextCentre, "Copyright (C) 2026 The QX4400 Program Loader authors", 7, 54, 233,
     8},
    {0, ControlKind::TextLeft, "QX4400:", 41, 12, 176, 8},
    {0, ControlKind::TextLeft, "   ATMega 1.5.7;   DSP 2.4.c", 41, 20, 199, 8},
    {0, ControlKind::TextLeft, "QX4400 V2:", 41, 31, 176, 8},
    {0, ControlKind::TextLeft, "   ATMega 2.0.1;   ARM 2.0.5", 41, 41, 199, 8},
};
constexpr int kAboutWidth = 247;
constexpr int kAboutHeight = 68;
// A static icon control takes the size of a system icon.
constexpr int kIconPixels = 32;
// The standard button size in dialog units.
constexpr int kOkWidth = 50;
constexpr int kOkHeight = 14;
}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent, const FirmwareSet* firmware)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setWindowTitle(QString::fromLatin1(kAboutCaption));
  setWindowIcon(LoadProgramIcon(IDR_MAINFRAME));
  const CDialogUnits du = CDialogUnits::ForFont(font());
  for (const auto& c : kAboutTemplate) {
    auto* label = new QLabel(this);
    label->setGeometry(du.Map(c.x, c.y, c.w, c.h));
    if (c.kind == ControlKind::Icon) {
      label->setObjectName(QStringLiteral("icon"));
      label->setPixmap(LoadProgramIcon(c.id).pixmap(kIconPixels, kIconPixels));
      label->resize(kIconPixels, kIconPixels);
      continue;
    }
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromLatin1(c.caption));
    label->setAlignment((c.kind == ControlKind::TextCentre ? Qt::AlignHCenter : Qt::AlignLeft) |
                        Qt::AlignTop);
  }
  // Rows under the template: the version, the stand-in line of a test
  // build, and the OK button.
  int row = kAboutHeight - 2;
  auto addLine = [&](const QString& name, const QString& text) {
    auto* label = new QLabel(this);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setGeometry(du.Map(7, row, 233, 8));
    row += 10;
  };
  addLine(QStringLiteral("version"),
          QStringLiteral("%1, version %2")
              .arg(QString::fromLatin1(kAppCaption), QString::fromLatin1(kFileVersion)));
  // A test build must not pass for the real thing.
  if (BuiltinFirmwareIsStandIn())
    addLine(QStringLiteral("standIn"),
            QStringLiteral("Built-in firmware: ") + QString::fromLatin1(kTextStandIn));
  if (firmware != nullptr && firmware->FromBundle()) {
    // One paragraph: the line ends become blanks.
    std::string versions;
    for (char c : FirmwareVersionsList(*firmware))
      if (c != '\r') versions += c == '\n' ? ' ' : c;
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("bundle"));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(QString::fromStdString(FirmwareBundleLine(*firmware) + "\n" + versions));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setGeometry(du.Map(7, row, 233, 34));
    row += 36;
  }
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("ok"));
  ok->setDefault(true);
  ok->setGeometry(du.Map((kAboutWidth - kOkWidth) / 2, row + 2, kOkWidth, kOkHeight));
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  setFixedSize(du.MapSize(kAboutWidth, row + 2 + kOkHeight + 7));
}

void CAboutDlg::keyPressEvent(QKeyEvent* event) {
  // Enter ends the box wherever the focus is, as the standard dialog keys do.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    accept();
    return;
  }
  QDialog::keyPressEvent(event);
}
