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
#include <QSettings>
#include <QTemporaryDir>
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
  // The test main gives the run a private ports folder already.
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
  // In colour on top, not only among the other lines.
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.Problems().startsWith("Database: "); }, 5'000))
      << window.Problems().toStdString();
  EXPECT_THAT(window.Problems().toStdString(), ::testing::HasSubstr("cannot connect"));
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
  port.failure = record;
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

// A unit behind a slow link leaves its slow-link line on the tile until the
// next unit is programmed; a unit whose link was fast leaves none.
TEST(StationWindowTest, ATileNamesASlowLink) {
  PortTile tile("COM1");
  tile.resize(600, 400);
  StationPort port;
  port.name = "COM1";
  UnitRecord record;
  record.passed = true;
  port.last = record;
  port.phase = PortPhase::Passed;
  port.slowLink =
      "slow link: 8 ms per exchange (a full update takes about 27 s instead of 17 s); see "
      "qx4400-cli doctor";
  tile.Show(port, true);
  EXPECT_TRUE(tile.LinkLabel()->isVisibleTo(&tile));
  EXPECT_EQ(tile.LinkLabel()->text().toStdString(), port.slowLink);

  port.phase = PortPhase::Programming;
  tile.Show(port, true);
  EXPECT_FALSE(tile.LinkLabel()->isVisibleTo(&tile));

  port.phase = PortPhase::Passed;
  port.slowLink.clear();
  tile.Show(port, true);
  EXPECT_FALSE(tile.LinkLabel()->isVisibleTo(&tile));
  EXPECT_EQ(tile.LinkLabel()->text(), "");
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
  port.failure = record;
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

namespace {

// Eight fixtures on a 1600 px wide screen: four columns, so none scrolls
// out of view; a narrow window takes fewer, and never more than its tiles.
TEST(StationWindowTest, TilesFlowIntoAsManyColumnsAsFit) {
  const struct {
    int ports;
    int width;
    int columns;
  } cases[] = {{8, 1600, 4}, {8, 1000, 2}, {2, 1600, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ports) + " ports at " + std::to_string(c.width) + " px");
    StationOptions options;
    for (int i = 1; i <= c.ports; ++i) options.ports.push_back("COM" + std::to_string(i));
    StationWindow window(options);
    window.resize(c.width, 1000);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::qWait(0);
    ASSERT_EQ(window.TileCount(), c.ports);
    EXPECT_EQ(window.TileColumns(), c.columns);
    // Side by side: the first row holds that many tiles.
    const int top = window.Tile("COM1")->y();
    int inFirstRow = 0;
    for (int i = 1; i <= c.ports; ++i)
      inFirstRow += window.Tile(QString("COM%1").arg(i))->y() == top ? 1 : 0;
    EXPECT_EQ(inFirstRow, c.columns);
  }
}

// The fields are kept between runs; what a command line gives wins over
// what was kept; a database with a password is never kept.
TEST(StationWindowTest, SettingsSurviveARestart) {
  QTemporaryDir dir;
  const QString file = dir.filePath("station.conf");
  const auto settings = [&] { return std::make_unique<QSettings>(file, QSettings::IniFormat); };
  {
    StationWindow window(StationOptions{});
    window.KeepSettings(settings());
    window.OperatorField()->setText("Ana");
    window.RecordField()->setText(dir.filePath("units.jsonl"));
    window.TargetField()->setCurrentIndex(2);
    window.PortsField()->setText("COM2 COM5");
    QTest::keyClicks(window.PortsField(), " ");  // typed: the named ports are chosen
    window.DatabaseField()->setText("postgresql:///qx4400?host=/run/postgresql");
    window.SetFirmwareTrust({"/keys/maker.pub"}, false);
    window.SetCloseAnswer(true);
    window.show();
    window.close();
  }
  {
    StationWindow window(StationOptions{});
    window.KeepSettings(settings());
    EXPECT_EQ(window.OperatorField()->text(), "Ana");
    EXPECT_EQ(window.RecordField()->text(), dir.filePath("units.jsonl"));
    EXPECT_EQ(window.TargetField()->currentText(), "DSP/ARM");
    EXPECT_FALSE(window.AllPortsButton()->isChecked());
    EXPECT_EQ(window.PortsField()->text(), "COM2 COM5");
    EXPECT_EQ(window.DatabaseField()->text(), "postgresql:///qx4400?host=/run/postgresql");
    EXPECT_EQ(QSettings(file, QSettings::IniFormat).value("trustedKeys").toStringList(),
              QStringList{"/keys/maker.pub"});
    window.DatabaseField()->setText("postgresql://u:secret@localhost/qx4400");
    window.SaveSettings();
  }
  EXPECT_EQ(QSettings(file, QSettings::IniFormat).value("database").toString(),
            "postgresql:///qx4400?host=/run/postgresql");
  StationOptions given;
  given.operatorName = "Bo";
  given.ports = {"COM7"};
  StationWindow window(given);
  window.KeepSettings(settings());
  EXPECT_EQ(window.OperatorField()->text(), "Bo");
  EXPECT_EQ(window.PortsField()->text(), "COM7");
  EXPECT_EQ(window.RecordField()->text(), dir.filePath("units.jsonl"));
}

// Beside the firmware field: what arming would program.
TEST(StationWindowTest, TheFirmwareFieldSaysWhatWillBeProgrammed) {
  StationWindow window(StationOptions{});
  const std::string summary = window.FirmwareSummary().toStdString();
  EXPECT_THAT(summary, ::testing::StartsWith("Built-in firmware."));
  for (int generation : {1, 2})
    EXPECT_THAT(summary, ::testing::HasSubstr(std::string(GenerationName(generation)) + ": " +
                                              GenerationVersions(FirmwareSet::Builtin(),
                                                                 generation, "  ")));

  QTemporaryDir dir;
  window.FirmwareField()->setText(dir.filePath("missing.qxfw"));
  emit window.FirmwareField()->editingFinished();
  EXPECT_THAT(window.FirmwareSummary().toStdString(), ::testing::HasSubstr("missing.qxfw"));
  window.RecordField()->setText(dir.filePath("units.jsonl"));
  EXPECT_FALSE(window.Arm());
  EXPECT_THAT(window.Problems().toStdString(), ::testing::StartsWith("Firmware: "));
  window.FirmwareField()->clear();
  EXPECT_TRUE(window.Arm());
  EXPECT_EQ(window.Problems(), "");
}

}  // namespace

namespace {

// What a tile says of its last unit and its link, from the port's state.
TEST(StationWindowTest, ATileSaysWhatToDoAndHowItsLinkFares) {
  UnitRecord failed;
  failed.passed = false;
  failed.reason = "interrupted";
  UnitRecord passed;
  passed.passed = true;
  const struct {
    const char* name;
    PortPhase phase;
    bool interrupted;
    const char* advice;
    bool failure;
    int resends;
    const char* stage;
    const char* result;  // its start
    const char* link;
  } cases[] = {
      {"interrupted", PortPhase::Failed, true, kTextProgramAgain, true, 0, kTextInterrupted,
       "FAIL  interrupted\ninterrupted: the unit is half-programmed", ""},
      {"put aside", PortPhase::Failed, false, kTextPutAside, true, 2,
       "Failed: put the unit aside", "FAIL  interrupted\nWhat to do: put the unit aside", ""},
      {"seen", PortPhase::Failed, false, kTextPutAside, false, 0, "Failed: put the unit aside", "",
       ""},
      {"next unit running", PortPhase::Programming, false, kTextProgramAgain, true, 3,
       "Connecting", "Last unit: FAIL  interrupted", "link: 3 resends on this unit"},
      {"passed on a lossy link", PortPhase::Passed, false, "", false, 9,
       "Done: connect the next unit", "PASS", "link: 9 resends on this unit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortTile tile("COM1");
    StationPort port;
    port.name = "COM1";
    port.phase = c.phase;
    port.interrupted = c.interrupted;
    port.advice = c.advice;
    port.last = c.phase == PortPhase::Passed ? passed : failed;
    if (c.failure) port.failure = failed;
    port.resends = c.resends;
    tile.Show(port, true);
    EXPECT_EQ(tile.StageLabel()->text(), c.stage);
    EXPECT_THAT(tile.ResultLabel()->text().toStdString(), ::testing::StartsWith(c.result));
    if (std::string(c.result).empty()) {
      EXPECT_EQ(tile.ResultLabel()->text(), "");
    }
    EXPECT_EQ(tile.LinkLabel()->text(), c.link);
    EXPECT_EQ(tile.ShowsFailure(), c.failure);
    EXPECT_EQ(tile.AcknowledgeButton()->isHidden(), !c.failure);
  }
}

}  // namespace
