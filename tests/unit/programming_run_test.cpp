// The programming run and the status query in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "DialogRig.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareSet.h"
#include "programming/RunText.h"
#include "programming/Timers.h"

namespace {

const char* const kGen1 = "ATMega32  VANTO";
const char* const kGen2 = "ATMega32 VANTO2";

const uint8_t* BuiltinImage(int slot) { return FirmwareSet::Builtin().Find(slot)->bytes.data(); }

class RunTest : public ::testing::Test {
 protected:
  explicit RunTest(const FirmwareSet* firmware = nullptr) : rig(firmware) {}
  DialogRig rig;
  CVelProgrammerDlg& dlg = *rig.dlg;

  void UseTarget(bool autoUpdate, int target) {
    dlg.m_bAutoUpdate = autoUpdate ? 1 : 0;
    dlg.m_nTarget = target;
  }

  // Answers page requests in order, as the device does, until the end
  // marker; returns the pages' data as the host sent them.
  std::vector<uint8_t> Page(uint8_t address = 1) {
    std::vector<uint8_t> flash;
    for (uint16_t page = 0;; ++page) {
      for (uint8_t half = 0; half < 2; ++half) {
        rig.Reply(BuildPageRequest(address, page, half));
        const SentFrame& answer = rig.Last();
        EXPECT_TRUE(answer.IsPage());
        if (answer.page() == PAGE_END_MARKER) return flash;
        EXPECT_EQ(answer.page(), page);
        auto data = answer.data();
        flash.insert(flash.end(), data.begin(), data.end());
      }
    }
  }
};

TEST_F(RunTest, NoDeviceSends102SearchesAndGivesUpAfterAbout7Seconds) {
  dlg.OnBnClickedStart();
  EXPECT_EQ(rig.view.status, "Searching for device->");
  rig.timers.Advance(140);
  EXPECT_EQ(rig.view.status, "Searching for device--->");

  rig.timers.Advance(6930);  // 101 ticks
  EXPECT_EQ(rig.Count(&SentFrame::IsSearch), 102);
  EXPECT_TRUE(rig.timers.IsRunning(TIMER_SEARCH));
  rig.timers.Advance(70);  // the 102nd tick
  EXPECT_FALSE(rig.timers.IsRunning(TIMER_SEARCH));
  EXPECT_EQ(rig.Count(&SentFrame::IsSearch), 102);
  EXPECT_EQ(rig.timers.now, 102 * 70);
  EXPECT_EQ(rig.view.status, "Error...");
  EXPECT_TRUE(rig.view.log.ends_with("\r\nNo device found."));
  ASSERT_EQ(rig.view.ends.size(), 1u);
  EXPECT_EQ(rig.view.ends[0].outcome, RunOutcome::Failure);
  EXPECT_TRUE(rig.PortClosed());
}

struct HandshakeCase {
  const char* name;
  bool autoUpdate;
  int target;
  bool (SentFrame::*message)() const;
  const char* statusFormat;
  const char* failure;
};

class HandshakeTest : public RunTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakeTest, FiveMessagesNumberedZeroToFourThenTheStageFails) {
  const auto& c = GetParam();
  UseTarget(c.autoUpdate, c.target);
  dlg.OnBnClickedStart();
  rig.Reply(BuildModeReply(1, kGen1));
  EXPECT_FALSE(rig.timers.IsRunning(TIMER_SEARCH));
  for (int n = 0; n < 5; ++n) {
    EXPECT_EQ(rig.view.status, FormatText(c.statusFormat, n));
    EXPECT_EQ(rig.Count(c.message), n + 1);
    rig.timers.Advance(100);
  }
  EXPECT_EQ(rig.Count(c.message), 5);
  EXPECT_EQ(rig.view.status, "Error...");
  EXPECT_TRUE(rig.view.log.ends_with(std::string("\r\n") + c.failure));
  EXPECT_TRUE(rig.timers.Running().empty());
  EXPECT_TRUE(rig.PortClosed());
}

INSTANTIATE_TEST_SUITE_P(
    Stages, HandshakeTest,
    ::testing::Values(HandshakeCase{"Atmega", true, 0, &SentFrame::IsAck, "Sending ACK %d",
                                    "AVR programming failed!"},
                      HandshakeCase{"DspArm", false, 1, &SentFrame::IsProgramMode,
                                    "Sending programming mode %d", "DSP/ARM programming failed!"}),
    [](const auto& info) { return std::string(info.param.name); });

struct GenerationCase {
  const char* name;
  const char* identity;
  int atmegaSlot;
  int secondSlot;
  const char* atmegaLog;
  const char* secondLog;
  int atmegaPages;
  int secondPages;
  StatusReport report;
  const char* versions;
};

class AutomaticUpdateTest : public RunTest, public ::testing::WithParamInterface<GenerationCase> {};

TEST_P(AutomaticUpdateTest, BothStagesSendEachImageToItsOwnEndAndEndSuccessful) {
  const auto& c = GetParam();
  dlg.OnBnClickedStart();
  rig.MarkLog();
  rig.Reply(BuildModeReply(1, c.identity));
  EXPECT_EQ(rig.view.status, "Sending ACK 0");

  const auto atmega = Page();
  ASSERT_EQ(atmega.size(), static_cast<size_t>(c.atmegaPages) * 128);
  EXPECT_EQ(0, std::memcmp(atmega.data(), BuiltinImage(c.atmegaSlot), atmega.size()));
  EXPECT_EQ(rig.Last().page(), PAGE_END_MARKER);
  EXPECT_EQ(rig.view.status, "ATMega has programmed.  Wait!");

  rig.timers.Advance(5000);
  EXPECT_EQ(dlg.Run().CurrentStage(), Stage::DspArm);
  EXPECT_EQ(rig.view.status, "ATMega has programmed.  Wait->");
  rig.Reply(BuildModeReply(1, c.identity));
  EXPECT_EQ(rig.view.status, "Sending programming mode 0");

  const auto second = Page();
  ASSERT_EQ(second.size(), static_cast<size_t>(c.secondPages) * 128);
  const size_t length = static_cast<size_t>(FindImage(c.secondSlot)->length);
  EXPECT_EQ(0, std::memcmp(second.data(), BuiltinImage(c.secondSlot), length));
  for (size_t i = length; i < second.size(); ++i) ASSERT_EQ(second[i], 0xFF) << i;
  EXPECT_TRUE(dlg.Run().AsciiMode());
  EXPECT_TRUE(rig.timers.IsRunning(TIMER_DSP_WAIT));

  rig.timers.Advance(2000);
  EXPECT_EQ(rig.view.status, "Wait, DSP/ARM is being programmed...");
  rig.ReplyAscii(BuildStatusReport(1, c.report));

  EXPECT_EQ(rig.view.status, "Successful");
  EXPECT_EQ(rig.LogSinceStart(), std::string("\r\n") + c.atmegaLog +
                                     "\r\nATMega has programmed.  Wait!\r\n" + c.secondLog +
                                     "\r\nWait, DSP/ARM is being programmed.\r\n" + c.versions +
                                     "\r\nSuccessful.");
  EXPECT_TRUE(rig.timers.Running().empty());
  EXPECT_FALSE(dlg.Run().AsciiMode());
  ASSERT_EQ(rig.view.ends.size(), 1u);
  EXPECT_EQ(rig.view.ends[0].outcome, RunOutcome::Success);
  EXPECT_TRUE(rig.PortClosed());
  EXPECT_EQ(rig.Count(&SentFrame::IsAck), 1);
  EXPECT_EQ(rig.Count(&SentFrame::IsProgramMode), 1);
  EXPECT_TRUE(rig.view.questions.empty());  // a simulated device: nothing to ask
}

INSTANTIATE_TEST_SUITE_P(
    Generations, AutomaticUpdateTest,
    ::testing::Values(GenerationCase{"FirstGeneration",
                                     kGen1,
                                     IMAGE_ATMEGA_V1,
                                     IMAGE_DSP_V1,
                                     "QX4400: ATMega",
                                     "QX4400: DSP",
                                     224,
                                     384,
                                     {{1, 5, 7}, {2, 4}, 'c', 3100, 42},
                                     "ATMega version 1.5.7;\r\nDSP/ARM version 2.4.c;"},
                      GenerationCase{"SecondGeneration",
                                     kGen2,
                                     IMAGE_ATMEGA_V2,
                                     IMAGE_ARM_V2,
                                     "QX4400 V2: ATMega",
                                     "QX4400 V2: ARM",
                                     224,
                                     232,
                                     {{2, 0, 1}, {2, 0}, '5', 3000, 7},
                                     "ATMega version 2.0.1;\r\nDSP/ARM version 2.0.5;"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, AtmegaOnlyRunEndsSuccessfulWithThePortLeftOpen) {
  UseTarget(false, 0);
  dlg.OnBnClickedStart();
  rig.Reply(BuildModeReply(1, kGen2));
  Page();
  // The device may still ask for the end page: the run waits a moment first.
  EXPECT_TRUE(rig.view.ends.empty());
  rig.timers.Advance(kEndQuietMs);
  EXPECT_EQ(rig.view.status, "ATMega has programmed. Successful.");
  EXPECT_TRUE(rig.timers.Running().empty());
  ASSERT_EQ(rig.view.ends.size(), 1u);
  EXPECT_EQ(rig.view.ends[0].outcome, RunOutcome::Success);
  EXPECT_EQ(dlg.Link().IsOpen(), 1);
}

TEST_F(RunTest, ProgrammingAddressIsShownOnTheFirstHalfOnly) {
  dlg.OnBnClickedStart();
  rig.Reply(BuildModeReply(1, kGen1));
  rig.Reply(BuildPageRequest(1, 3, 0));
  EXPECT_EQ(rig.view.status, "Programming address 384");
  rig.Reply(BuildPageRequest(1, 5, 1));
  EXPECT_TRUE(rig.Last().IsPage());
  EXPECT_EQ(rig.Last().page(), 5);
  EXPECT_EQ(rig.view.status, "Programming address 384");
  rig.Reply(BuildPageRequest(1, 5, 0));
  EXPECT_EQ(rig.view.status, "Programming address 640");
}

TEST_F(RunTest, HandshakeAndPageResendsShareOneBudgetOf25) {
  dlg.OnBnClickedStart();
  rig.Reply(BuildModeReply(1, kGen1));
  rig.timers.Advance(200);  // two ACK resends
  EXPECT_EQ(rig.Count(&SentFrame::IsAck), 3);
  rig.Reply(BuildPageRequest(1, 0, 0));
  const int answersBefore = rig.Count(&SentFrame::IsPage);
  rig.timers.Advance(150 * 30);
  EXPECT_EQ(rig.Count(&SentFrame::IsPage) - answersBefore, 25 - 2 - 1);
  EXPECT_EQ(rig.view.status, "Error...");
  EXPECT_TRUE(rig.view.log.ends_with("\r\nAVR programming failed!"));
  EXPECT_TRUE(rig.PortClosed());
}

TEST_F(RunTest, DspWaitLasts60SecondsLessWhatPagingUsed) {
  UseTarget(false, 1);
  dlg.OnBnClickedStart();
  rig.Reply(BuildModeReply(1, kGen1));
  rig.Reply(BuildPageRequest(1, 0, 0));
  rig.timers.Advance(3 * 150);  // three resends: k = 3
  rig.Reply(BuildPageRequest(1, 384, 0));
  EXPECT_EQ(rig.Last().page(), PAGE_END_MARKER);
  const int64_t waitStart = rig.timers.now;
  rig.timers.Advance(56 * 1000);
  EXPECT_EQ(rig.view.status, "Wait, DSP/ARM is being programmed." + std::string(56, '.'));
  rig.timers.Advance(1000);
  EXPECT_EQ(rig.view.status, "Error...");
  EXPECT_EQ(rig.timers.now - waitStart, 57 * 1000);
  EXPECT_TRUE(rig.view.log.ends_with("\r\nDSP programming failed!"));
  EXPECT_FALSE(dlg.Run().AsciiMode());
}

TEST_F(RunTest, ModeRequestWhileSearchingIsLoggedAndAnsweredWithASearch) {
  dlg.OnBnClickedStart();
  rig.Reply(BuildModeRequest(1));
  EXPECT_TRUE(rig.view.log.ends_with("\r\nReceiving program mode request."));
  EXPECT_EQ(rig.view.status, "Receiving program mode request->");
  EXPECT_EQ(rig.Count(&SentFrame::IsSearch), 2);
  EXPECT_TRUE(rig.timers.IsRunning(TIMER_SEARCH));
}

TEST_F(RunTest, PageRequestWhileSearchingIsAnsweredAndBothTimersRun) {
  dlg.OnBnClickedStart();
  rig.Reply(BuildPageRequest(1, 0, 0));
  EXPECT_TRUE(rig.Last().IsPage());
  EXPECT_TRUE(rig.timers.IsRunning(TIMER_SEARCH));
  EXPECT_TRUE(rig.timers.IsRunning(TIMER_PAGE));
}

TEST_F(RunTest, RepliesTooShortForTheirLayoutAreNotActedOn) {
  dlg.OnBnClickedStart();
  LinkFrame shortRequest = BuildPageRequest(1, 5, 1);
  shortRequest.length = 3;
  rig.Reply(shortRequest);
  LinkFrame noIdentity = BuildModeReply(1, kGen1);
  noIdentity.length = 1;
  rig.Reply(noIdentity);
  EXPECT_EQ(rig.Count(&SentFrame::IsPage), 0);
  EXPECT_EQ(rig.Count(&SentFrame::IsAck), 0);
  EXPECT_TRUE(rig.timers.IsRunning(TIMER_SEARCH));
}

TEST_F(RunTest, ASecondEndByteTakesTheSameRequestAgain) {
  dlg.OnBnClickedStart();
  rig.Reply(BuildPageRequest(1, 2, 0));
  const uint8_t end = FRAME_END;
  rig.Feed(&end, 1);
  ASSERT_EQ(rig.Count(&SentFrame::IsPage), 2);
  EXPECT_EQ(rig.sent.back().raw, rig.sent[rig.sent.size() - 2].raw);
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

// --- Faults of the original sequence, mended ---

TEST_F(RunTest, RefusedIdentityEndsTheRunAtOnce) {
  dlg.OnBnClickedStart();
  rig.Reply(BuildModeReply(7, "DSP28     VANTO"));
  EXPECT_EQ(rig.view.status, "Error...");
  EXPECT_TRUE(rig.view.log.ends_with("\r\nInvalid Device!"));
  EXPECT_EQ(dlg.m_nAddress, 7);
  EXPECT_TRUE(rig.timers.Running().empty());
  EXPECT_EQ(rig.Count(&SentFrame::IsAck), 0);
  EXPECT_TRUE(rig.PortClosed());
  ASSERT_EQ(rig.view.ends.size(), 1u);
  EXPECT_EQ(rig.view.ends[0].outcome, RunOutcome::Failure);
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

// --- Status query ---

TEST_F(RunTest, StatusShowsTheReportInItsDetailedWording) {
  dlg.OnBnClickedStatus();
  EXPECT_EQ(rig.Last().raw,
            std::vector<uint8_t>({':', ':', '0', '1', 'F', '8', '0', 'C', '5', '2', ';'}));
  EXPECT_EQ(rig.view.status, "\r\nRequesting System Parameters.");
  rig.ReplyAscii(BuildStatusReport(1, {{1, 5, 7}, {2, 4}, 'c', 3100, 42}));
  EXPECT_TRUE(rig.view.log.ends_with(
      "\r\n\r\nRequesting System Parameters.\r\nATMega version 1.5.7;\r\nDSP/ARM version 2.4.c;  "
      "Voltage=3100  Tuning=42"));
  EXPECT_EQ(rig.view.status,
            "ATMega version 1.5.7; DSP/ARM version 2.4.c;  Voltage=3100  Tuning=42");
  EXPECT_FALSE(dlg.Run().AsciiMode());
  EXPECT_TRUE(rig.timers.Running().empty());
  EXPECT_TRUE(rig.PortClosed());
  ASSERT_EQ(rig.view.ends.size(), 1u);
  EXPECT_EQ(rig.view.ends[0].kind, RunKind::StatusQuery);
  EXPECT_EQ(rig.view.ends[0].outcome, RunOutcome::Success);
}

TEST_F(RunTest, InputOutputReportIsLoggedAndLeavesTheStatusLine) {
  dlg.OnBnClickedStatus();
  rig.ReplyAscii(BuildIoReport(1, 0x31));
  EXPECT_TRUE(rig.view.log.ends_with("\r\nIn 1 = 1,  In 2 = 1,   Out 1 = 1,   Out 2 = 0"));
  EXPECT_EQ(rig.view.status, "\r\nRequesting System Parameters.");
  EXPECT_TRUE(rig.timers.Running().empty());
}

TEST_F(RunTest, StatusTimeOutSaysNoAnswerAndLeavesTheAsciiPathOn) {
  dlg.OnBnClickedStatus();
  LinkFrame other = BuildIoReport(1, 0);
  other.type = 0x0E;  // a frame of another type closes the port but ends nothing
  rig.ReplyAscii(other);
  EXPECT_TRUE(rig.timers.IsRunning(TIMER_STATUS));
  rig.timers.Advance(4000);
  EXPECT_EQ(rig.view.status, "Error...");
  EXPECT_TRUE(rig.view.log.ends_with("\r\nNo answer!"));
  EXPECT_TRUE(dlg.Run().AsciiMode());
  EXPECT_TRUE(rig.PortClosed());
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
