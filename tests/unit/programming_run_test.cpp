// The run as the dialog drives it, in virtual time: what the dialog around
// the run adds (its fields, its port, its buttons). The run's own steps are
// rows of the scripted-run table (programming_script_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "DialogRig.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareSet.h"
#include "programming/RunText.h"
#include "programming/Timers.h"

namespace {

const char* const kGen1 = "ATMega32  VANTO";
const char* const kGen2 = "ATMega32 VANTO2";

class RunTest : public ::testing::Test {
 protected:
  explicit RunTest(const FirmwareSet* firmware = nullptr) : rig(firmware) {}
  DialogRig rig;
  CVelProgrammerDlg& dlg = *rig.dlg;

  void UseTarget(bool autoUpdate, int target) {
    dlg.m_bAutoUpdate = autoUpdate ? 1 : 0;
    dlg.m_nTarget = target;
  }
};

// The address the device names goes to the address field; the run's close
// reaches the port.
TEST_F(RunTest, RefusedIdentityShowsTheDevicesAddressAndClosesThePort) {
  dlg.OnBnClickedStart();
  rig.Reply(BuildModeReply(7, "DSP28     VANTO"));
  EXPECT_EQ(dlg.m_nAddress, 7);
  EXPECT_TRUE(rig.PortClosed());
  ASSERT_EQ(rig.view.ends.size(), 1u);
  EXPECT_EQ(rig.view.ends[0].outcome, RunOutcome::Failure);
}

TEST_F(RunTest, AtmegaOnlySuccessLeavesThePortOpen) {
  UseTarget(false, 0);
  dlg.OnBnClickedStart();
  rig.Reply(BuildModeReply(1, kGen2));
  rig.Reply(BuildPageRequest(1, 224, 0));
  EXPECT_TRUE(rig.view.ends.empty());
  rig.timers.Advance(kEndQuietMs);
  ASSERT_EQ(rig.view.ends.size(), 1u);
  EXPECT_EQ(rig.view.ends[0].outcome, RunOutcome::Success);
  EXPECT_EQ(dlg.Link().IsOpen(), 1);
  EXPECT_TRUE(rig.view.questions.empty());  // a simulated device: nothing to ask
}

// Status during a programming run would switch the receive path and leave
// a processor half-written: the click is ignored and the pages go on.
TEST_F(RunTest, StatusDuringARunIsIgnoredAndThePagesGoOn) {
  dlg.OnBnClickedStart();
  rig.Reply(BuildModeReply(1, kGen1));
  rig.Reply(BuildPageRequest(1, 0, 0));
  const size_t sent = rig.sent.size();
  dlg.OnBnClickedStatus();
  EXPECT_EQ(rig.sent.size(), sent);
  EXPECT_FALSE(dlg.Run().AsciiMode());
  EXPECT_EQ(rig.timers.Running(), std::vector<unsigned>{TIMER_PAGE});
  rig.Reply(BuildPageRequest(1, 0, 1));
  EXPECT_EQ(rig.sent.size(), sent + 1);
  EXPECT_TRUE(rig.Last().IsPage());
  EXPECT_EQ(rig.view.log.find("Requesting System Parameters"), std::string::npos);
}

TEST_F(RunTest, StartDuringARunOrQueryStopsEveryTimerOfTheEarlierOne) {
  dlg.OnBnClickedStatus();
  ASSERT_TRUE(rig.timers.IsRunning(TIMER_STATUS));
  dlg.OnBnClickedStart();
  EXPECT_EQ(rig.timers.Running(), std::vector<unsigned>{TIMER_SEARCH});
  EXPECT_FALSE(dlg.Run().AsciiMode());

  rig.Reply(BuildModeReply(1, kGen1));
  rig.Reply(BuildPageRequest(1, 10, 0));
  ASSERT_TRUE(rig.timers.IsRunning(TIMER_PAGE));
  dlg.OnBnClickedStart();
  EXPECT_EQ(rig.timers.Running(), std::vector<unsigned>{TIMER_SEARCH});
  const int answers = rig.Count(&SentFrame::IsPage);
  rig.timers.Advance(1000);
  EXPECT_EQ(rig.Count(&SentFrame::IsPage), answers);
  EXPECT_FALSE(rig.view.runSettingsEnabled);  // the new run holds them
}

// The built-in images as they are, but the DSP image's buffer carries bytes
// past the last flash byte.
const FirmwareSet& BytesPastFlash() {
  static const FirmwareSet set = [] {
    std::array<DecodedImage, 4> images = FirmwareSet::Builtin().Images();
    std::fill_n(images[0].bytes.begin() + 0x40000, 64, uint8_t{0x00});
    return FirmwareSet(std::move(images));
  }();
  return set;
}

class PastFlashTest : public RunTest {
 protected:
  PastFlashTest() : RunTest(&BytesPastFlash()) {}
};

TEST_F(PastFlashTest, DataPastTheLastFlashByteIsFilledWith0xFF) {
  UseTarget(false, 1);
  dlg.OnBnClickedStart();
  rig.Reply(BuildModeReply(1, kGen1));
  // The buffer reaches past the last flash byte; those bytes must not be sent.
  rig.Reply(BuildPageRequest(1, 0x800, 0));
  const SentFrame& answer = rig.Last();
  EXPECT_EQ(answer.page(), PAGE_END_MARKER);
  EXPECT_EQ(answer.data(), std::vector<uint8_t>(64, 0xFF));
  EXPECT_EQ(answer.content[8], 0);  // the half being answered
  EXPECT_EQ(rig.view.status, "Wait, DSP/ARM is being programmed.");
  EXPECT_NE(std::find(rig.view.statusHistory.begin(), rig.view.statusHistory.end(),
                      "Flash page syntax error!"),
            rig.view.statusHistory.end());
}

TEST_F(RunTest, PortThatCannotBeOpenedIsReportedAndUnselected) {
  std::filesystem::remove(std::string(getenv("QX4400_PORTS_DIR")) + "/COM1");
  dlg.OnBnClickedStart();
  // The port doctor's verdict follows on one line.
  const size_t at = rig.view.log.rfind("\r\nCOM1 not available!\r\nCOM1");
  ASSERT_NE(at, std::string::npos) << rig.view.log;
  EXPECT_EQ(rig.view.log.find('\n', at + 25), std::string::npos) << rig.view.log;
  EXPECT_TRUE(rig.view.runSettingsEnabled);
  EXPECT_EQ(rig.view.curSel, -1);
  EXPECT_EQ(rig.view.status, "Searching for device ");
  EXPECT_TRUE(rig.timers.Running().empty());
  ASSERT_EQ(rig.view.ends.size(), 1u);
  EXPECT_EQ(rig.view.ends[0].outcome, RunOutcome::PortUnavailable);
}

}  // namespace
