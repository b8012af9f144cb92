// The dialog's link operations: the state the receive paths leave, and the
// sends on a port that is not open.
#include <gtest/gtest.h>

#include "FakeView.h"
#include "app/VelProgrammerDlg.h"
#include "programming/Timers.h"
#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"
#include "protocol_bytes.h"

namespace {

class LinkDialog : public testing::Test {
 protected:
  FakeView view;
  VirtualTimers timers;
  ManualUiThread ui;
  CVelProgrammerDlg dlg{view, timers, ui};

  void Binary(const Bytes& bytes) {
    for (uint8_t b : bytes) dlg.OnBinaryByte(b);
  }
  void Ascii(const std::string& text) {
    for (char c : text) dlg.OnAsciiByte(static_cast<uint8_t>(c));
  }
  Bytes Record(size_t n) const {
    return Bytes(FrameBytes(dlg.m_rxFrame), FrameBytes(dlg.m_rxFrame) + n);
  }
  Bytes Held() const { return Bytes(dlg.m_rxBuffer, dlg.m_rxBuffer + dlg.m_nRxCount); }
};

const Bytes kPageRequest = Hex("C0 F8 01 50 04 00 04 02 01 01 55 C1");

TEST_F(LinkDialog, BinaryFrameIsDecodedAndKeptUntilTheNextStartByte) {
  Binary(Hex("11 22") + kPageRequest);  // noise before the start byte is dropped with it
  EXPECT_EQ(Record(11), Hex("F8 01 50 04 00 04 02 01 01 55 C1"));
  EXPECT_EQ(Held(), kPageRequest);

  // A second end byte takes the same frame again.
  std::memset(&dlg.m_rxFrame, 0, sizeof(dlg.m_rxFrame));
  Binary(Hex("C1"));
  EXPECT_EQ(Record(11), Hex("F8 01 50 04 00 04 02 01 01 55 C1"));
  EXPECT_EQ(dlg.m_nRxCount, kPageRequest.size() + 1);

  Binary(Hex("C0"));
  EXPECT_EQ(Held(), Hex("C0"));
}

TEST_F(LinkDialog, BytesBeforeTheFirstStartByteAreCollectedFromZero) {
  const Bytes body = Hex("F8 01 50 01 00 05 4F C1");
  Binary(body);
  EXPECT_EQ(Held(), body);
  LinkFrame frame{};
  EXPECT_EQ(DecodeBinaryFrame(dlg.m_rxBuffer, dlg.m_nRxCount, frame), FRAME_START_COUNT);
}

TEST_F(LinkDialog, FullBinaryBufferDropsBytesUntilAStartByte) {
  std::memset(&dlg.m_rxFrame, 0x5A, sizeof(dlg.m_rxFrame));
  Binary(Bytes(600, 0x11));
  EXPECT_EQ(dlg.m_nRxCount, 512);
  Binary(Hex("C1"));  // dropped: nothing decoded
  EXPECT_EQ(dlg.m_nRxCount, 512);
  EXPECT_EQ(Record(5), Bytes(5, 0x5A));
  Binary(kPageRequest);
  EXPECT_EQ(Held(), kPageRequest);
  EXPECT_EQ(dlg.m_rxFrame.source, 1);
}

TEST_F(LinkDialog, AsciiFrameIsDecodedAndTheBufferEmptied) {
  dlg.m_nRxDataCount = -7;
  Ascii("::F8010D0105070204630C1C2A09;");
  EXPECT_EQ(dlg.m_nRxCount, 0);
  EXPECT_EQ(dlg.m_nRxDataCount, 9);
  EXPECT_EQ(Record(13), Hex("F8 01 0D 01 05 07 02 04 63 0C 1C 2A 09"));
}

TEST_F(LinkDialog, BadAsciiFrameKeepsTheBufferUntilAColon) {
  const std::string bad = ":F8010B31B6;";
  const std::string good = "F8010B31B5;";
  Ascii(bad);
  EXPECT_EQ(dlg.m_nRxCount, bad.size());
  Ascii(good);  // added behind the bad text: fails again
  EXPECT_EQ(dlg.m_nRxCount, bad.size() + good.size());
  dlg.m_nRxDataCount = -7;
  Ascii(":" + good);
  EXPECT_EQ(dlg.m_nRxCount, 0);
  EXPECT_EQ(dlg.m_nRxDataCount, 1);
  EXPECT_EQ(Record(4), Hex("F8 01 0B 31"));
}

TEST_F(LinkDialog, AsciiTextWithoutFullHeaderCarriesNoData) {
  dlg.m_nRxDataCount = -7;
  Ascii(":00;");  // no pairs, checksum 0
  EXPECT_EQ(dlg.m_nRxCount, 0);
  EXPECT_EQ(dlg.m_nRxDataCount, 0);
}

TEST_F(LinkDialog, FullAsciiBufferDropsTheSemicolon) {
  Ascii(std::string(600, '0'));
  EXPECT_EQ(dlg.m_nRxCount, 512);
  dlg.m_nRxDataCount = -7;
  Ascii(";");
  EXPECT_EQ(dlg.m_nRxCount, 512);
  EXPECT_EQ(dlg.m_nRxDataCount, -7);
  Ascii(":F8010B31B5;");
  EXPECT_EQ(dlg.m_nRxDataCount, 1);
}

// The port is not open in unit tests: every send fails.
TEST_F(LinkDialog, FailedSendStopsTheSearchAndShowsTheBox) {
  for (bool prefixed : {true, false}) {
    SCOPED_TRACE(prefixed ? "prefixed" : "plain");
    view.boxes.clear();
    timers.SetTimer(TIMER_SEARCH, TimerPeriod(TIMER_SEARCH));
    timers.SetTimer(TIMER_PAGE, TimerPeriod(TIMER_PAGE));
    LinkFrame frame = BuildSearch(1);
    dlg.SendFrame(frame, prefixed);
    EXPECT_FALSE(timers.IsRunning(TIMER_SEARCH));
    EXPECT_TRUE(timers.IsRunning(TIMER_PAGE));
    ASSERT_EQ(view.boxes.size(), 1u);
    EXPECT_EQ(view.boxes[0].text, "Invalid product selected!");
    EXPECT_EQ(view.boxes[0].icon, MsgIcon::Error);
  }
}

TEST_F(LinkDialog, SendsBuildTheirBytesInTheTransmitBuffer) {
  dlg.m_nAddress = 10;
  LinkFrame frame = BuildAck(10, 0x33);
  EXPECT_NE(dlg.SendPrefixedFrame(frame), 0);
  EXPECT_EQ(frame.aux, 0);
  EXPECT_EQ(Bytes(dlg.m_txBuffer, dlg.m_txBuffer + 18),
            Text(":0aF85074;") + Hex("C0 0A F8 21 00 00 23 C1"));

  EXPECT_NE(dlg.SendAsciiFrame(BuildStatusRequest(10)), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(dlg.m_txBuffer), "::0AF80C62;");
}

}  // namespace
