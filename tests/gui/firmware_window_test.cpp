// The windows with firmware bundles. The main window: from the start, from
// "Firmware..." in the context menu and dropped on the window; the banner in
// the log follows, and a refused bundle changes nothing. The station window:
// the firmware field is checked on arming and fixed while armed.
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <fstream>
#include <functional>

#include "HexPatch.h"
#include "QtTestMain.h"
#include "WhenShown.h"
#include "app/resource.h"
#include "bundle/Bundle.h"
#include "gui/AboutDlg.h"
#include "gui/MainWindow.h"
#include "station/StationWindow.h"

namespace {

constexpr int kWaitMs = 5000;  // a bound for waiting on events, not a timing check

const QString kBundleBanner =
    "\n Available firmware versions:\n\nQX4400:\n    ATMega 1.5.8;   DSP 2.4.c\n\nQX4400 V2:\n"
    "    ATMega 2.0.1;   ARM 2.0.6\n\nFirmware bundle 2027.01, signed by key ";

class FirmwareWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.isValid());
    qputenv("XDG_CONFIG_HOME", dir.filePath("config").toLocal8Bit());
    const KeyPairFiles keys = MakeKeyPair("");
    std::string error;
    const SecretKey secret = *ParseSecretKey(keys.secretKey, "", error);
    keyId = QString::fromStdString(KeyIdHex(secret.id));
    publicKey = dir.filePath("maker.pub").toStdString();
    std::ofstream(publicKey) << keys.publicKey;
    BundleRequest request;
    request.release = "2027.01";
    const std::pair<const char*, std::string> images[] = {
        {"atmega-v1", hexpatch::TextWithVersion(IMAGE_ATMEGA_V1, 1, 5, 8)},
        {"dsp-v1", std::string(BuiltinHexText(IMAGE_DSP_V1))},
        {"atmega-v2", std::string(BuiltinHexText(IMAGE_ATMEGA_V2))},
        {"arm-v2", std::string(BuiltinHexText(IMAGE_ARM_V2))}};
    for (const auto& [slot, text] : images) {
      const std::string file = dir.filePath(QString(slot) + ".hex").toStdString();
      std::ofstream(file) << text;
      request.images.emplace_back(slot, file);
    }
    request.versions = {{"arm-v2", "2.0.6"}};
    request.key = secret;
    request.out = dir.filePath("release.qxfw").toStdString();
    ASSERT_EQ(MakeBundle(request).error, "");
    request.key.reset();
    request.out = dir.filePath("unsigned.qxfw").toStdString();
    ASSERT_EQ(MakeBundle(request).error, "");

    window = std::make_unique<CMainWindow>();
    window->SetFirmwareTrust({publicKey}, false);
    window->SetAutoCloseBoxes(true);
    window->show();
    log = qobject_cast<QPlainTextEdit*>(window->Control(IDC_EDIT_LOG));
  }

  QString Log() const { return log->toPlainText(); }

  // The bundle's line in the window's About box.
  static QString AboutBundleText(CMainWindow& shown) {
    QString text;
    WhenShown<CAboutDlg> about([&](CAboutDlg* box) {
      if (auto* label = box->findChild<QLabel*>(QStringLiteral("bundle"))) text = label->text();
      box->reject();
    });
    shown.ShowAboutBox();
    EXPECT_TRUE(about.Seen());
    return text;
  }

  QTemporaryDir dir;
  std::string publicKey;
  QString keyId;
  std::unique_ptr<CMainWindow> window;
  QPlainTextEdit* log = nullptr;
};

TEST_F(FirmwareWindowTest, BundleGivenAtTheStartIsTheBanner) {
  BundleVerdict verdict = LoadBundle(dir.filePath("release.qxfw").toStdString(),
                                     LoadTrustedKeys({}, {publicKey}).keys, false);
  ASSERT_TRUE(verdict.ok) << verdict.line;
  CMainWindow started(nullptr, CurrentPortMap(), verdict.firmware);
  const QString text = qobject_cast<QPlainTextEdit*>(started.Control(IDC_EDIT_LOG))->toPlainText();
  EXPECT_EQ(text, kBundleBanner + keyId + ".");
  EXPECT_EQ(&started.Dialog().Run().Firmware(), verdict.firmware.get());

  // The About box names it too.
  const QString aboutText = AboutBundleText(started);
  EXPECT_EQ(aboutText, "Firmware bundle 2027.01, signed by key " + keyId +
                           ".\nQX4400:     ATMega 1.5.8;   DSP 2.4.c  QX4400 V2:     ATMega "
                           "2.0.1;   ARM 2.0.6 ");
}

// A signed release with a line break and escapes: the log and the About box
// show it on one line, escaped, and no forged line follows it.
TEST_F(FirmwareWindowTest, AHostileReleaseIsOneLineInTheLogAndTheAboutBox) {
  BundleRequest request;
  request.release = "2027.01\nSuccessful.\x1b[2J\xc2\x9b";
  for (const char* slot : {"atmega-v2", "arm-v2"})
    request.images.emplace_back(slot, dir.filePath(QString(slot) + ".hex").toStdString());
  request.versions = {{"arm-v2", "2.0.6"}};
  std::string error;
  request.key = *ParseSecretKey(MakeKeyPair("").secretKey, "", error);
  request.out = dir.filePath("hostile.qxfw").toStdString();
  ASSERT_EQ(MakeBundle(request).error, "");
  const BundleVerdict verdict = LoadBundle(request.out, {}, true);
  ASSERT_TRUE(verdict.ok) << verdict.line;
  CMainWindow started(nullptr, CurrentPortMap(), verdict.firmware);
  const QString text = qobject_cast<QPlainTextEdit*>(started.Control(IDC_EDIT_LOG))->toPlainText();
  const QString shown = "2027.01\\x0aSuccessful.\\x1b[2J\\x9b";
  EXPECT_TRUE(text.endsWith("\nFirmware bundle " + shown +
                            ", unsigned: for development only, treated as stand-in firmware."))
      << text.toStdString();
  EXPECT_FALSE(text.split('\n').contains("Successful.")) << text.toStdString();
  EXPECT_FALSE(text.contains(QChar(0x1b)) || text.contains(QChar(0x9b)));

  const QString aboutText = AboutBundleText(started);
  EXPECT_TRUE(aboutText.startsWith("Firmware bundle " + shown + ", unsigned"))
      << aboutText.toStdString();
}

TEST_F(FirmwareWindowTest, FirmwareItemOfTheContextMenuLoadsABundle) {
  const QString before = Log();
  WhenShown<QMenu> menu([](QMenu* m) {
    QAction* item = m->actions().last();
    EXPECT_EQ(item->text(), "Firmware...");
    m->setActiveAction(item);
    QTest::keyClick(m, Qt::Key_Return);
  });
  const QString path = dir.filePath("release.qxfw");
  WhenShown<QFileDialog> chooser([&](QFileDialog* d) {
    d->selectFile(path);
    static_cast<QDialog*>(d)->accept();  // the file dialog's own accept, through the base
  });
  const QPoint background(3, 3);
  QContextMenuEvent event(QContextMenuEvent::Mouse, background, window->mapToGlobal(background));
  QApplication::sendEvent(window.get(), &event);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Log() != before; }, kWaitMs));
  EXPECT_TRUE(chooser.Seen());
  EXPECT_EQ(Log(), before + kBundleBanner + keyId + ".");
  EXPECT_EQ(window->Dialog().Run().Firmware().Source().origin, FirmwareOrigin::Bundle);
}

TEST_F(FirmwareWindowTest, DroppedBundleLoadsAndARefusedOneChangesNothing) {
  const auto drop = [&](const QString& path) {
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(path)});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &enter);
    QDropEvent dropped(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window.get(), &dropped);
    return enter.isAccepted();
  };
  // Unsigned: refused in a box that names the bundle; the built-in set stays.
  const QString before = Log();
  EXPECT_TRUE(drop(dir.filePath("unsigned.qxfw")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window->ShownBoxes().empty(); }, kWaitMs));
  EXPECT_EQ(window->ShownBoxes().back().text,
            "firmware bundle " + dir.filePath("unsigned.qxfw") +
                ": no manifest.json.minisig (the bundle is not signed)");
  EXPECT_EQ(Log(), before);
  EXPECT_EQ(&window->Dialog().Run().Firmware(), &FirmwareSet::Builtin());

  EXPECT_TRUE(drop(dir.filePath("release.qxfw")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Log() != before; }, kWaitMs));
  EXPECT_EQ(Log(), before + kBundleBanner + keyId + ".");

  // Not a bundle: the drag is not taken.
  std::ofstream(dir.filePath("notes.txt").toStdString()) << "x";
  EXPECT_FALSE(drop(dir.filePath("notes.txt")));
}

TEST_F(FirmwareWindowTest, StationChecksItsFirmwareFieldOnArmingAndFixesIt) {
  StationOptions options;
  options.recordPath = dir.filePath("units.jsonl").toStdString();
  StationWindow station(options);
  station.SetFirmwareTrust({publicKey}, false);
  station.show();  // the notice shows only on a shown window
  station.FirmwareField()->setText(dir.filePath("unsigned.qxfw"));
  EXPECT_FALSE(station.Arm());
  EXPECT_EQ(station.Notice(), "firmware bundle " + dir.filePath("unsigned.qxfw") +
                                  ": no manifest.json.minisig (the bundle is not signed)");

  station.FirmwareField()->setText(dir.filePath("release.qxfw"));
  ASSERT_TRUE(station.Arm()) << station.Notice().toStdString();
  ASSERT_NE(station.Core().Options().firmware, nullptr);
  EXPECT_EQ(station.Core().Options().firmware->Source().release, "2027.01");
  EXPECT_EQ(station.Core().Options().firmware->Source().keyId, keyId.toStdString());
  EXPECT_FALSE(station.FirmwareField()->isEnabled());
  station.Stop();
  EXPECT_TRUE(station.FirmwareField()->isEnabled());

  // Emptied: the built-in images again.
  station.FirmwareField()->clear();
  ASSERT_TRUE(station.Arm());
  EXPECT_EQ(station.Core().Options().firmware, nullptr);
  station.Stop();
}

}  // namespace
