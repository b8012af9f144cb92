// The main dialog's start-up, data exchange and settings handlers, driven
// through a recording view.
#include <gtest/gtest.h>

#include <string>

#include "FakeView.h"
#include "app/VelProgrammerDlg.h"
#include "app/resource.h"
#include "firmware/FirmwareSet.h"

namespace {

// The banner, and right after it the word a test build owes its user.
const std::string kStartupLog =
    std::string(
        "\r\n Available firmware versions:\r\n"
        "\r\nQX4400:\r\n    ATMega 1.5.7;   DSP 2.4.c\r\n\r\nQX4400 V2:\r\n    ATMega "
        "2.0.1;   ARM 2.0.5\r\n") +
    (BuiltinFirmwareIsStandIn() ? "\r\nBuilt-in firmware: stand-in firmware, for testing only."
                                : "");

class MainDialog : public ::testing::Test {
 protected:
  FakeView view;
  VirtualTimers timers;
  ManualUiThread ui;
  CVelProgrammerDlg dlg{view, timers, ui, DialogSetup{}};

  void SetUp() override { dlg.OnInitDialog(); }
  // What the handlers appended after start-up.
  std::string LogSinceStartup() const { return view.log.substr(kStartupLog.size()); }
};

TEST_F(MainDialog, StartupShowsBannerAndConstructionValues) {
  EXPECT_EQ(view.log, kStartupLog);
  EXPECT_EQ(view.LogLength(), kStartupLog.size());
  EXPECT_EQ(view.address, "1");
  EXPECT_EQ(view.status, "");
  EXPECT_EQ(view.radio, 0);
  EXPECT_EQ(view.autoUpdate, 1);
  EXPECT_FALSE(view.radiosEnabled);
  EXPECT_TRUE(view.boxes.empty());
  EXPECT_TRUE(view.runSettingsEnabled);
  EXPECT_EQ(dlg.m_strAboutItem, "&About...");
  EXPECT_EQ(dlg.m_hIcon, IDR_MAINFRAME);
}

// The window starts on a run that has met no device and listens on the
// binary path.
TEST(MainDialogInit, StartsWithNoDeviceOnTheBinaryPath) {
  FakeView view;
  VirtualTimers timers;
  ManualUiThread ui;
  CVelProgrammerDlg dlg{view, timers, ui, DialogSetup{}};
  EXPECT_TRUE(dlg.OnInitDialog());
  EXPECT_FALSE(dlg.Run().DeviceValid());
  EXPECT_FALSE(dlg.Run().AsciiMode());
  EXPECT_EQ(dlg.Run().CurrentStage(), Stage::Atmega);
  EXPECT_EQ(dlg.Run().Address(), 1);
  EXPECT_EQ(dlg.Run().Image(), nullptr);
  EXPECT_EQ(dlg.Run().Receiver().HeldCount(), 0u);
  EXPECT_TRUE(timers.Running().empty());
  EXPECT_EQ(dlg.Link().IsOpen(), 0);
}

struct AddressCase {
  const char* text;
  int32_t address;  // member after the exchange (1 is the value before it)
  const char* box;  // nullptr: accepted
};

// The controls hold values other than the members, so a test can tell
// whether the exchange went on past the address.
TEST_F(MainDialog, ReadingAddressAcceptsDecimalIntegersInRange) {
  const AddressCase cases[] = {
      {"1", 1, nullptr},
      {"0", 0, nullptr},
      {"255", 255, nullptr},
      {" 42\t", 42, nullptr},
      {"+7", 7, nullptr},
      {"007", 7, nullptr},
      {"300", 1, "Enter an integer between 0 and 255."},
      {"-1", 1, "Enter an integer between 0 and 255."},
      {"2147483647", 1, "Enter an integer between 0 and 255."},
      {"abc", 1, "Enter an integer."},
      {"", 1, "Enter an integer."},
      {"-0", 1, "Enter an integer."},
      {"0x10", 1, "Enter an integer."},
      {"1 2", 1, "Enter an integer."},
      {"- 5", 1, "Enter an integer."},
      {"2147483648", 1, "Enter an integer."},
      {"4294967297", 1, "Enter an integer."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("input \"") + c.text + "\"");
    dlg.m_nAddress = 1;
    dlg.m_strStatus.clear();
    dlg.m_nTarget = 0;
    dlg.m_bAutoUpdate = 1;
    view.boxes.clear();
    view.focusAddressCount = 0;
    view.address = c.text;
    view.status = "typed";
    view.radio = 1;
    view.autoUpdate = 0;
    const int runAddress = dlg.Run().Address();

    const bool ok = dlg.UpdateData(true);

    EXPECT_EQ(dlg.m_nAddress, c.address);
    // Later frames of a run go to the address accepted.
    EXPECT_EQ(dlg.Run().Address(), c.box == nullptr ? c.address : runAddress);
    if (c.box == nullptr) {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(view.boxes.empty());
      EXPECT_EQ(view.focusAddressCount, 0);
      EXPECT_EQ(dlg.m_strStatus, "typed");
      EXPECT_EQ(dlg.m_nTarget, 1);
      EXPECT_EQ(dlg.m_bAutoUpdate, 0);
    } else {
      EXPECT_FALSE(ok);
      ASSERT_EQ(view.boxes.size(), 1u);
      EXPECT_EQ(view.boxes[0].text, c.box);
      EXPECT_EQ(view.boxes[0].caption, "QX4400 Program Loader");
      EXPECT_EQ(view.boxes[0].icon, MsgIcon::Warning);
      EXPECT_EQ(view.focusAddressCount, 1);
      // The exchange stopped at the address.
      EXPECT_EQ(dlg.m_strStatus, "");
      EXPECT_EQ(dlg.m_nTarget, 0);
      EXPECT_EQ(dlg.m_bAutoUpdate, 1);
    }
  }
}

TEST_F(MainDialog, RefusedAddressKeepsLastAcceptedValue) {
  view.address = "200";
  dlg.OnEnKillfocusAddress();
  view.address = "300";
  dlg.OnEnKillfocusAddress();
  EXPECT_EQ(dlg.m_nAddress, 200);
  dlg.UpdateData(false);
  EXPECT_EQ(view.address, "200");
}

TEST_F(MainDialog, WritingShowsEveryMember) {
  dlg.m_nAddress = 37;
  dlg.m_strStatus = "Searching for device->";
  dlg.m_nTarget = 1;
  dlg.m_bAutoUpdate = 0;
  EXPECT_TRUE(dlg.UpdateData(false));
  EXPECT_EQ(view.address, "37");
  EXPECT_EQ(view.status, "Searching for device->");
  EXPECT_EQ(view.radio, 1);
  EXPECT_EQ(view.autoUpdate, 0);

  dlg.m_nTarget = -1;
  dlg.UpdateData(false);
  EXPECT_EQ(view.radio, -1);
}

struct TargetCase {
  int radio;
  const char* log;
};
constexpr TargetCase kTargetCases[] = {
    {0, "\r\n\r\nUpdating the ATMega only."},
    {1, "\r\n\r\nUpdating the DSP/ARM only."},
    {-1, ""},
};

TEST_F(MainDialog, ClearingAutomaticUpdateEnablesRadiosAndLogsTarget) {
  for (const auto& c : kTargetCases) {
    SCOPED_TRACE(c.radio);
    view.log.clear();
    view.radio = c.radio;
    view.autoUpdate = 0;
    dlg.OnBnClickedAutoUpdate();
    EXPECT_TRUE(view.radiosEnabled);
    EXPECT_EQ(view.log, c.log);
    EXPECT_EQ(dlg.m_bAutoUpdate, 0);
    EXPECT_EQ(dlg.m_nTarget, c.radio);

    view.log.clear();
    view.autoUpdate = 1;
    dlg.OnBnClickedAutoUpdate();
    EXPECT_FALSE(view.radiosEnabled);
    EXPECT_EQ(view.log, "\r\nThe automatic update.");
    EXPECT_EQ(dlg.m_bAutoUpdate, 1);
  }
}

TEST_F(MainDialog, TargetRadioLogsTheCheckedButton) {
  view.autoUpdate = 0;
  dlg.OnBnClickedAutoUpdate();
  for (const auto& c : kTargetCases) {
    SCOPED_TRACE(c.radio);
    view.log.clear();
    view.radio = c.radio;
    dlg.OnBnClickedTarget();
    EXPECT_EQ(view.log, c.log);
    EXPECT_EQ(dlg.m_nTarget, c.radio);
    EXPECT_EQ(view.radio, c.radio);
  }
}

TEST_F(MainDialog, AboutCommandIgnoresLowFourBits) {
  const struct {
    unsigned id;
    bool about;
  } cases[] = {{0x0010, true},  {0x0011, true},  {0x001F, true},  {0x0000, false},
               {0x000F, false}, {0x0020, false}, {0xF060, false}, {0xF010, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    view.aboutCount = 0;
    EXPECT_EQ(dlg.OnSysCommand(c.id, 0), c.about);
    EXPECT_EQ(view.aboutCount, c.about ? 1 : 0);
  }
}

}  // namespace
