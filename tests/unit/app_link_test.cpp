// The dialog on a link of the test's own: what it queues, what a refused send
// or open does, and received bytes in the chunks a line hands over.
#include <gtest/gtest.h>

#include "FakeLink.h"
#include "FakeView.h"
#include "app/VelProgrammerDlg.h"
#include "programming/Timers.h"
#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"
#include "protocol_bytes.h"

namespace {

class DialogLink : public testing::Test {
 protected:
  DialogLink() {
    DialogSetup setup;
    setup.link = MakeFakeLink(link);
    setup.listPortsAtStart = false;
    dlg = std::make_unique<CVelProgrammerDlg>(view, timers, ui, std::move(setup));
    timers.onFire = [this](unsigned id) { dlg->OnTimer(id); };
    dlg->OnInitDialog();
    view.items = {"COM1"};
    view.curSel = 0;
    dlg->OnPortSelChange();
  }

  void Reply(const LinkFrame& frame) {
    uint8_t bytes[MAX_BINARY_FRAME];
    dlg->OnSerialBytes(bytes, EncodeBinaryFrame(frame, bytes));
  }

  LinkRecord link;
  FakeView view;
  VirtualTimers timers;
  ManualUiThread ui;
  std::unique_ptr<CVelProgrammerDlg> dlg;
};

TEST_F(DialogLink, FailedSendStopsTheSearchAndShowsTheBox) {
  // Prefixed: the search itself is refused.
  link.queueResult = SERIAL_NEVER_OPENED;
  dlg->OnBnClickedStart();
  EXPECT_EQ(link.opened, std::vector<std::string>{"COM1"});
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_TRUE(link.sent[0].IsSearch());
  EXPECT_FALSE(timers.IsRunning(TIMER_SEARCH));
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxes[0].text, "Invalid product selected!");
  EXPECT_EQ(view.boxes[0].caption, "QX4400 Program Loader");
  EXPECT_EQ(view.boxes[0].icon, MsgIcon::Error);

  // Plain: a page answer is refused while the search runs; the page timer
  // goes on, the search stops.
  view.boxes.clear();
  link.queueResult = 0;
  dlg->OnBnClickedStart();
  ASSERT_TRUE(timers.IsRunning(TIMER_SEARCH));
  link.queueResult = SERIAL_NEVER_OPENED;
  Reply(BuildPageRequest(1, 0, 0));
  EXPECT_TRUE(link.sent.back().IsPage());
  EXPECT_FALSE(timers.IsRunning(TIMER_SEARCH));
  EXPECT_TRUE(timers.IsRunning(TIMER_PAGE));
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_EQ(view.boxes[0].text, "Invalid product selected!");
  EXPECT_EQ(view.boxes[0].icon, MsgIcon::Error);
}

TEST_F(DialogLink, FramesGoToTheAddressShown) {
  view.address = "10";
  dlg->OnEnKillfocusAddress();
  dlg->OnBnClickedStart();
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_EQ(link.sent[0].raw, Text(":0aF85074;") + Hex("C0 0A F8 50 01 00 01 54 C1"));

  dlg->OnBnClickedStatus();
  EXPECT_EQ(link.sent.back().raw, Text("::0AF80C62;"));
  // The open port serves the query: no second opening.
  EXPECT_EQ(link.opened.size(), 1u);
}

TEST_F(DialogLink, AReplySplitAcrossChunksIsTakenOnce) {
  dlg->OnBnClickedStart();
  uint8_t bytes[MAX_BINARY_FRAME];
  const size_t n = EncodeBinaryFrame(BuildModeReply(1, "ATMega32  VANTO"), bytes);
  for (size_t cut = 1; cut < n; cut += 3) {
    SCOPED_TRACE(cut);
    link.sent.clear();
    dlg->OnSerialBytes(bytes, cut);
    EXPECT_TRUE(link.sent.empty());
    dlg->OnSerialBytes(bytes + cut, n - cut);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_TRUE(link.sent[0].IsAck());
  }
  // Byte by byte, as WM_SERIAL_RXCHAR notifications, the same.
  link.sent.clear();
  for (size_t i = 0; i < n; ++i) dlg->OnSerialMessage(WM_SERIAL_RXCHAR, bytes[i], 1);
  ASSERT_EQ(link.sent.size(), 1u);
  EXPECT_TRUE(link.sent[0].IsAck());
}

TEST_F(DialogLink, APortThatWillNotOpenIsTriedTenTimesThenReported) {
  link.openResult = {SERIAL_OPEN_FAILED, 2, "COM1: No such file or directory"};
  dlg->OnBnClickedStart();
  EXPECT_EQ(link.opened.size(), 10u);
  EXPECT_TRUE(link.sent.empty());
  EXPECT_TRUE(view.log.ends_with("\r\nCOM1 not available!"));
  EXPECT_EQ(view.curSel, -1);
  EXPECT_TRUE(timers.Running().empty());
  ASSERT_EQ(view.ends.size(), 1u);
  EXPECT_EQ(view.ends[0].kind, RunKind::Programming);
  EXPECT_EQ(view.ends[0].outcome, RunOutcome::PortUnavailable);
  EXPECT_EQ(view.ends[0].text, "COM1 not available!");
}

}  // namespace
