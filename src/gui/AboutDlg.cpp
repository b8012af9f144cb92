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
};
// The built-in firmware beside the icon: per generation its name and, on the
// line below, its versions.
struct VersionRows {
  int generation;
  int nameY;
  int versionsY;
};
constexpr VersionRows kVersionRows[] = {{1, 12, 20}, {2, 31, 41}};
constexpr int kVersionsX = 41;
constexpr int kNameWidth = 176;
constexpr int kVersionsWidth = 199;
constexpr int kRowHeight = 8;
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
  auto addRow = [&](int y, int width, const std::string& text) {
    auto* label = new QLabel(this);
    label->setTextFormat(Qt::PlainText);
    label->setText(QString::fromStdString(text));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(du.Map(kVersionsX, y, width, kRowHeight));
  };
  const FirmwareSet& builtin = FirmwareSet::Builtin();
  for (const VersionRows& rows : kVersionRows) {
    addRow(rows.nameY, kNameWidth, std::string(GenerationName(rows.generation)) + ":");
    addRow(rows.versionsY, kVersionsWidth, "   " + GenerationVersions(builtin, rows.generation));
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
    const std::string versions = FirmwareVersionsList(*firmware, " ");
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
