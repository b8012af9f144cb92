// The station window on the offscreen platform against qx4400-sim in real
// time: units that come one after another, a unit that fails, Stop during a
// run. Each run programs the ATmega alone, which needs no 5 s pause.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

#include "E2eSupport.h"
#include "QtTestMain.h"
#include "QtWait.h"
#include "station/PortTile.h"
#include "station/StationWindow.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace e2e;

constexpr int kUnitsMs = 90'000;  // a bound for waiting, not a timing check

std::vector<nlohmann::json> Records(const std::string& path) {
  std::vector<nlohmann::json> records;
  for (const std::string& line : LogLines(ReadText(path)))
    records.push_back(nlohmann::json::parse(line, nullptr, false));
  return records;
}

class StationWindowE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(scratch.Ok()); }

  // The window armed for the ATmega alone, with a JSON Lines record.
  void OpenArmed(std::vector<std::string> ports = {}) {
    StationOptions options;
    options.ports = std::move(ports);
    options.recordPath = record;
    options.operatorName = "tester";
    options.target = Target::Atmega;
    window = std::make_unique<StationWindow>(options);
    window->SetCloseAnswer(false);
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    QTest::mouseClick(window->ArmButton(), Qt::LeftButton);
    ASSERT_TRUE(window->Armed()) << window->Notice().toStdString();
  }

  int Units() const {
    const StationCounters c = window->Core().Counters();
    return c.passed + c.failed;
  }

  CScratch scratch;
  std::string record = scratch.Path() + "/units.jsonl";
  std::unique_ptr<StationWindow> window;
};

TEST_F(StationWindowE2eTest, ThreeUnitsOneAfterAnotherPassAndAreRecorded) {
  CSim sim(scratch);
  // Three units on one port: each leaves after its run and the next one
  // comes on a new line under the same name.
  ASSERT_EQ(sim.Start({"--finish-ms", "100", "--replug-after-run", "300", "--runs", "3"}), 0)
      << sim.Err();
  OpenArmed();
  ASSERT_TRUE(WaitUntil([&] { return Units() >= 3; }, kUnitsMs)) << sim.Err();
  EXPECT_EQ(window->Core().Counters().passed, 3);
  EXPECT_EQ(window->Core().Counters().failed, 0);
  EXPECT_THAT(window->CountersText().toStdString(), StartsWith("Passed 3     Failed 0     "));

  PortTile* tile = window->Tile("COM1");
  ASSERT_NE(tile, nullptr);
  EXPECT_EQ(tile->ResultLabel()->text(), "PASS");
  EXPECT_EQ(tile->IdentityLabel()->text(), "ATMega32  VANTO");

  const std::vector<nlohmann::json> records = Records(record);
  ASSERT_EQ(records.size(), 3u);
  for (const nlohmann::json& unit : records) {
    EXPECT_EQ(unit.value("result", ""), "pass") << unit.dump();
    EXPECT_EQ(unit.value("port", ""), "COM1");
    EXPECT_EQ(unit.value("target", ""), "atmega");
    EXPECT_EQ(unit.value("operator", ""), "tester");
  }

  // The unit's log, shown when its tile is clicked.
  QTest::mouseClick(tile, Qt::LeftButton);
  EXPECT_EQ(window->ShownLogPort(), "COM1");
  EXPECT_THAT(window->UnitLog()->toPlainText().toStdString(),
              HasSubstr("ATMega has programmed. Successful."));
  const std::string saved = scratch.Path() + "/unit.txt";
  EXPECT_EQ(window->SaveUnitLog(QString::fromStdString(saved)), "");
  EXPECT_EQ(ReadText(saved), window->UnitLog()->toPlainText().toStdString());
  EXPECT_EQ(ReadText(saved).find('\r'), std::string::npos);
}

TEST_F(StationWindowE2eTest, AUnitThatFailsShowsFailWithItsReason) {
  CSim good(scratch, "COM1"), faulty(scratch, "COM2");
  ASSERT_EQ(good.Start({"--finish-ms", "100"}), 0) << good.Err();
  ASSERT_EQ(faulty.Start({"--finish-ms", "100", "--fault", "hangup-after-page=3"}), 0)
      << faulty.Err();
  OpenArmed();
  ASSERT_TRUE(WaitUntil([&] { return Units() >= 2; }, kUnitsMs));
  EXPECT_EQ(window->Core().Counters().passed, 1);
  EXPECT_EQ(window->Core().Counters().failed, 1);

  const std::vector<nlohmann::json> records = Records(record);
  ASSERT_EQ(records.size(), 2u);
  const nlohmann::json& failed = records[0].value("port", "") == "COM2" ? records[0] : records[1];
  EXPECT_EQ(failed.value("result", ""), "fail");
  const std::string reason = failed.value("reason", "");
  EXPECT_THAT(reason, HasSubstr("disconnected"));

  // The port went with the unit; its tile stays with the result.
  ASSERT_NE(window->Tile("COM2"), nullptr);
  // On one line: cut short where the tile is too narrow, whole in the tooltip.
  const QLabel* result = window->Tile("COM2")->ResultLabel();
  EXPECT_THAT(result->text().toStdString(), StartsWith("FAIL  the device was disconnected"));
  EXPECT_THAT(result->toolTip().toStdString(), HasSubstr(reason));
  EXPECT_EQ(window->Tile("COM1")->ResultLabel()->text(), "PASS");
  EXPECT_EQ(window->LastFailedPort(), "COM2");
}

TEST_F(StationWindowE2eTest, StopDuringARunRecordsTheUnitAsInterrupted) {
  CSim sim(scratch);
  // At line rate the ATmega takes seconds: time to stop it halfway.
  ASSERT_EQ(sim.Start({"--baud", "115200"}), 0) << sim.Err();
  OpenArmed({"COM1"});
  ASSERT_TRUE(WaitUntil([&] { return window->Core().UnitsInProgress() == 1; }, kUnitsMs));

  // Esc asks first while a unit is being programmed; "No" keeps it going.
  QTest::keyClick(window.get(), Qt::Key_Escape);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(window->Armed());
  EXPECT_EQ(window->Core().UnitsInProgress(), 1);

  QTest::mouseClick(window->StopButton(), Qt::LeftButton);
  EXPECT_FALSE(window->Armed());
  EXPECT_EQ(window->Core().UnitsInProgress(), 0);
  EXPECT_EQ(window->Core().Counters().failed, 1);
  EXPECT_EQ(window->Tile("COM1")->ResultLabel()->text(), "FAIL  interrupted");
  const std::vector<nlohmann::json> records = Records(record);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value("result", ""), "fail");
  EXPECT_EQ(records[0].value("reason", ""), "interrupted");
}

}  // namespace
