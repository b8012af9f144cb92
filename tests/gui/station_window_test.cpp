// The station window on the offscreen platform without devices: its fields,
// arming and the tiles' plain text. Runs against simulated devices are in
// tests/e2e/station_window_test.cpp.
#include <gmock/gmock.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <fstream>

#include "JobFixture.h"
#include "PlainTextSupport.h"
#include "QtTestMain.h"
#include "serial/PortNames.h"
#include "station/PortTile.h"
#include "station/StationWindow.h"

namespace {

TEST(StationWindowTest, OptionsFillTheFields) {
  StationOptions options;
  options.ports = {"COM3", "/dev/ttyUSB0"};
  options.recordPath = "/tmp/units.csv";
  options.operatorName = "Kim";
  options.target = Target::DspArm;
  StationWindow window(options);
  EXPECT_EQ(window.windowTitle(), "QX4400 Production Station");
  EXPECT_EQ(window.OperatorField()->text(), "Kim");
  EXPECT_EQ(window.RecordField()->text(), "/tmp/units.csv");
  EXPECT_EQ(window.TargetField()->currentText(), "DSP/ARM");
  EXPECT_FALSE(window.AllPortsButton()->isChecked());
  EXPECT_EQ(window.PortsField()->text(), "COM3 /dev/ttyUSB0");
  StationOptions read;
  EXPECT_EQ(window.ReadOptions(read), "");
  EXPECT_EQ(read.ports, options.ports);
  EXPECT_EQ(read.target, Target::DspArm);
  EXPECT_EQ(read.operatorName, "Kim");

  // Named ports are shown before arming, present or not.
  EXPECT_NE(window.Tile("COM3"), nullptr);
  window.PortsField()->setText("COM3 COM300");
  EXPECT_THAT(window.ReadOptions(read).toStdString(), ::testing::HasSubstr("COM300"));
  window.AllPortsButton()->setChecked(true);
  EXPECT_EQ(window.ReadOptions(read), "");
  EXPECT_TRUE(read.ports.empty());
}

TEST(StationWindowTest, ArmingNeedsARecordFileAndSpaceArmsAndStops) {
  StationWindow window(StationOptions{});
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::mouseClick(window.ArmButton(), Qt::LeftButton);
  EXPECT_FALSE(window.Armed());
  EXPECT_THAT(window.Notice().toStdString(), ::testing::HasSubstr("record file"));

  QTemporaryDir dir;
  window.RecordField()->setText(dir.filePath("units.jsonl"));
  window.ArmButton()->setFocus();
  QTest::keyClick(window.ArmButton(), Qt::Key_Space);
  EXPECT_TRUE(window.Armed());
  EXPECT_EQ(window.Notice(), "");
  EXPECT_FALSE(window.RecordField()->isEnabled());
  EXPECT_TRUE(window.StopButton()->isEnabled());
  QTest::keyClick(&window, Qt::Key_Space);
  EXPECT_FALSE(window.Armed());
  EXPECT_TRUE(window.RecordField()->isEnabled());
  // Typed into a field, a space is text.
  window.OperatorField()->setFocus();
  QTest::keyClicks(window.OperatorField(), "A B");
  EXPECT_EQ(window.OperatorField()->text(), "A B");
  EXPECT_FALSE(window.Armed());
}

// The scan field, driven with the keys a barcode scanner sends: it has the
// focus once armed, Enter binds the serial to the chosen port's next unit
// (shown on its tile), Esc clears a wrong one, a space is part of the text,
// and a scan that breaks the job's pattern is refused with its line.
TEST(StationWindowTest, TheScanFieldBindsASerialToTheChosenPortsNextUnit) {
  QTemporaryDir dir;
  StationOptions options;
  options.ports = {"COM3", "COM4"};
  options.recordPath = dir.filePath("units.jsonl").toStdString();
  options.serials.pattern = "SN[0-9 ]{8,9}";
  StationWindow window(options);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  EXPECT_FALSE(window.ScanField()->isEnabled());
  QTest::keyClick(&window, Qt::Key_Space);
  ASSERT_TRUE(window.Armed());
  EXPECT_EQ(QApplication::focusWidget(), window.ScanField());
  ASSERT_EQ(window.ScanPortField()->count(), 2);
  EXPECT_EQ(window.ScanPortField()->currentText(), "COM3");

  QTest::keyClicks(window.ScanField(), "SN1000 4711");
  QTest::keyClick(window.ScanField(), Qt::Key_Return);
  EXPECT_TRUE(window.Armed());  // the space went into the field
  EXPECT_EQ(window.ScanField()->text(), "");
  EXPECT_EQ(window.Tile("COM3")->SerialLabel()->text(), "Serial SN1000 4711");
  EXPECT_TRUE(window.Tile("COM4")->SerialLabel()->text().isEmpty());

  // A wrong scan for COM4, cleared with Esc: the window stays open.
  window.ScanPortField()->setCurrentIndex(1);
  QTest::keyClicks(window.ScanField(), "SN22222222");
  QTest::keyClick(window.ScanField(), Qt::Key_Return);
  EXPECT_EQ(window.Tile("COM4")->SerialLabel()->text(), "Serial SN22222222");
  QTest::keyClicks(window.ScanField(), "half a sc");
  QTest::keyClick(window.ScanField(), Qt::Key_Escape);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.ScanField()->text(), "");
  EXPECT_TRUE(window.Tile("COM4")->SerialLabel()->text().isEmpty());
  EXPECT_EQ(window.Tile("COM3")->SerialLabel()->text(), "Serial SN1000 4711");

  QTest::keyClicks(window.ScanField(), "XY12345678");
  QTest::keyClick(window.ScanField(), Qt::Key_Enter);
  EXPECT_THAT(window.Notice().toStdString(),
              ::testing::HasSubstr("the serial \"XY12345678\" does not match the job's pattern"));
  EXPECT_TRUE(window.Tile("COM4")->SerialLabel()->text().isEmpty());
  window.Stop();
}

// A job in the Job field: it must be trusted to arm; armed, it names itself
// in the title and keeps the target and firmware it fixes out of reach.
TEST(StationWindowTest, AJobFixesItsSettingsAndNamesItself) {
  JobFixture fixture("station_window");
  ASSERT_EQ(fixture.made, "");
  Job settings = fixture.Settings();
  settings.quotaScope = QuotaScope::Station;
  const std::string job = fixture.Create(settings);
  ASSERT_FALSE(job.empty());
  QTemporaryDir ports;
  qputenv("QX4400_PORTS_DIR", ports.path().toLocal8Bit());
  StationWindow window(StationOptions{});
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.SetFirmwareTrust({fixture.firmwareKey.publicFile}, false);
  window.RecordField()->setText(QString::fromStdString(fixture.Path("units.jsonl")));
  EXPECT_TRUE(window.TargetField()->isEnabled());
  window.JobField()->setText(QString::fromStdString(job));
  EXPECT_FALSE(window.TargetField()->isEnabled());
  EXPECT_FALSE(window.FirmwareField()->isEnabled());
  EXPECT_FALSE(window.ChooseFirmwareButton()->isEnabled());

  EXPECT_FALSE(window.Arm()) << "the job key is not trusted yet";
  EXPECT_THAT(window.Notice().toStdString(), ::testing::HasSubstr("not trusted for jobs here"));
  window.SetJobTrust({fixture.jobKey.publicFile}, "st-1");
  ASSERT_TRUE(window.Arm()) << window.Notice().toStdString();
  EXPECT_EQ(window.windowTitle(), "QX4400 Production Station: job Order 4711, lot L2027-001");
  EXPECT_FALSE(window.JobField()->isEnabled()) << "fixed while armed";
  EXPECT_EQ(window.Options().job->name, "Order 4711");
  EXPECT_EQ(window.Options().stationName, "st-1");
  window.Stop();
  EXPECT_TRUE(window.JobField()->isEnabled());
  EXPECT_FALSE(window.TargetField()->isEnabled()) << "the job still fixes it";
  window.JobField()->clear();
  EXPECT_TRUE(window.TargetField()->isEnabled());
  qunsetenv("QX4400_PORTS_DIR");
}

// The database field: a password in it is refused; a database that is away
// shows what waits and why, while the units are still recorded locally.
TEST(StationWindowTest, DatabaseFieldAndWhatWaitsForIt) {
  QTemporaryDir dir;
  StationOptions options;
  options.recordPath = dir.filePath("units.jsonl").toStdString();
  options.ports = {"COM200"};
  StationWindow window(options);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  EXPECT_EQ(window.DatabaseText(), "");  // no database, no line for it
  window.DatabaseField()->setText("postgresql://line:s3cret@db.example/qx4400");
  EXPECT_FALSE(window.Arm());
  EXPECT_THAT(window.Notice().toStdString(), ::testing::HasSubstr("~/.pgpass"));
  EXPECT_THAT(window.Notice().toStdString(), ::testing::Not(::testing::HasSubstr("s3cret")));
  // Off this computer without a checked certificate (refused before any connection).
  window.DatabaseField()->setText("host=192.0.2.1 dbname=qx4400");
  EXPECT_FALSE(window.Arm());
  EXPECT_THAT(window.Notice().toStdString(),
              ::testing::StartsWith("The database reaches 192.0.2.1 over the network without "
                                    "sslmode=verify-full"));
  EXPECT_THAT(window.Notice().toStdString(), ::testing::HasSubstr("or --database-insecure"));

  // A record left from before the database was named waits for it.
  std::ofstream(options.recordPath) << "{\"unit_id\":\"x\"}\n";
  window.DatabaseField()->setText("host=" + dir.filePath("no-server") + " dbname=qx4400");
  ASSERT_TRUE(window.Arm());
  EXPECT_FALSE(window.DatabaseField()->isEnabled());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return window.DatabaseText().startsWith("1 records waiting for the database; "); },
      30'000))
      << window.DatabaseText().toStdString();
  EXPECT_THAT(window.DatabaseText().toStdString(), ::testing::HasSubstr("cannot connect"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.SendNowButton()->isVisible(); }, 5'000));
  EXPECT_EQ(window.SendNowButton()->text(), "Send now");
}

TEST(StationWindowTest, DeviceAndSysfsTextShowsLiterallyOnATile) {
  FakeSysfs sysfs(QStringLiteral("<b>Flasher</b><img src='x'>"));
  StationPort port;
  port.name = "COM9";
  port.device = "/dev/ttyUSB9";
  port.description = PortDescription("/dev/ttyUSB9", sysfs.Root());
  port.phase = PortPhase::Failed;
  port.identity = "<h1>ATMega32</h1>";
  UnitRecord record;
  record.passed = false;
  record.reason = "<a href='x'>Invalid Device!</a>";
  port.last = record;
  PortTile tile("COM9");
  tile.resize(900, 400);
  tile.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tile));
  tile.Show(port, true);

  for (QLabel* label : tile.findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  EXPECT_TRUE(tile.DeviceLabel()->text().contains("<b>Flasher</b><img src='x'>"));
  EXPECT_TRUE(tile.DeviceLabel()->text().contains("serial A1<i>B2"));
  EXPECT_EQ(ShownToolTip(tile.DeviceLabel()->toolTip()), tile.DeviceLabel()->text());
  EXPECT_EQ(tile.IdentityLabel()->text(), "<h1>ATMega32</h1>");
  EXPECT_EQ(tile.ResultLabel()->text(), "FAIL  <a href='x'>Invalid Device!</a>");
  EXPECT_EQ(ShownToolTip(tile.ResultLabel()->toolTip()), "<a href='x'>Invalid Device!</a>");
}

TEST(StationWindowTest, ATileShowsStagePagesAndResult) {
  PortTile tile("COM1");
  tile.resize(600, 400);
  StationPort port;
  port.name = "COM1";
  port.phase = PortPhase::Programming;
  port.stage = Stage::DspArm;
  port.pagesDone = 96;
  port.pagesTotal = 384;
  port.status = "Wait, DSP/ARM is being programmed.";
  tile.Show(port, true);
  EXPECT_EQ(tile.StageLabel()->text(), "DSP/ARM: Wait, DSP/ARM is being programmed.");
  EXPECT_EQ(tile.Progress()->text(), "DSP/ARM  25%  ·  96/384 pages");
  EXPECT_EQ(tile.ResultLabel()->text(), "");

  UnitRecord record;
  record.passed = true;
  record.durationSeconds = 75.5;
  port.last = record;
  port.phase = PortPhase::Passed;
  port.versions = "ATMega 1.5.7, DSP/ARM 2.4.c";
  tile.Show(port, true);
  EXPECT_EQ(tile.ResultLabel()->text(), "PASS");
  EXPECT_EQ(tile.ElapsedLabel()->text(), "Elapsed 1 min 15 s");
  EXPECT_EQ(tile.VersionsLabel()->text(), "ATMega 1.5.7, DSP/ARM 2.4.c");
  // The result stays when the unit (and with it the port) goes.
  tile.Gone();
  EXPECT_TRUE(tile.HasResult());
  EXPECT_EQ(tile.StageLabel()->text(), "Unplugged");
}

TEST(StationWindowTest, AStatusThatNamesItsStageIsNotPrefixedAgain) {
  PortTile tile("COM1");
  StationPort port;
  port.name = "COM1";
  port.phase = PortPhase::Programming;
  port.stage = Stage::Atmega;
  port.status = "ATMega has programmed.  Wait!";
  tile.Show(port, true);
  EXPECT_EQ(tile.StageLabel()->text(), "ATMega has programmed.  Wait!");
}

TEST(StationWindowTest, AFailureReasonShowsWholeWrappedAndWithoutThePortsName) {
  PortTile tile("COM2");
  tile.resize(300, 400);
  tile.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&tile));
  StationPort port;
  port.name = "COM2";
  port.phase = PortPhase::Failed;
  UnitRecord record;
  record.passed = false;
  record.reason =
      "COM2: Version check failed: expected ATMega 1.5.7, DSP 2.4.c; the device reports ATMega "
      "1.5.6, DSP 2.4.c";
  port.last = record;
  tile.Show(port, true);
  EXPECT_EQ(tile.ResultLabel()->text(),
            "FAIL  Version check failed: expected ATMega 1.5.7, DSP 2.4.c; the device reports "
            "ATMega 1.5.6, DSP 2.4.c");
  EXPECT_TRUE(tile.ResultLabel()->wordWrap());
  // Too long for one line of this tile: it takes more lines, all inside the tile.
  QTest::qWait(0);
  EXPECT_GT(tile.ResultLabel()->height(), 2 * tile.ResultLabel()->fontMetrics().height());
  EXPECT_TRUE(tile.rect().contains(tile.ResultLabel()->geometry()));
}

}  // namespace
