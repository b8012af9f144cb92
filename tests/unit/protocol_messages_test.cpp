// The message catalogue: what each builder lays out, what each reader takes,
// and the replies the readers refuse.
#include <gtest/gtest.h>

#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"
#include "protocol_bytes.h"

namespace {

// Through the wire and back, as the other side receives it.
LinkFrame OverBinary(const LinkFrame& frame, int destination = HOST_ADDRESS) {
  uint8_t wire[MAX_BINARY_FRAME];
  const size_t n = EncodeBinaryFrame(frame, wire);
  LinkFrame got{};
  EXPECT_EQ(DecodeBinaryFrame(wire, n, got, destination), FRAME_OK);
  return got;
}

struct AsciiFrame {
  LinkFrame frame;
  int dataCount;
};

AsciiFrame FromAscii(const std::string& text) {
  AsciiFrame got{};
  int pairs = 0;
  EXPECT_EQ(DecodeAsciiFrame(reinterpret_cast<const uint8_t*>(text.data()),
                             static_cast<int>(text.size()) - 3, got.frame, &pairs),
            FRAME_OK);
  got.dataCount = pairs - 3;
  return got;
}

TEST(DeviceMessages, ModeReplyCarriesSourceAndIdentity) {
  const LinkFrame reply = OverBinary(BuildModeReply(0x22, "ATMega32  VANTO"));
  EXPECT_EQ(reply.length, 17);  // command, 15 characters, NUL
  uint8_t source = 0;
  std::string identity;
  ASSERT_TRUE(ReadModeReply(reply, source, identity));
  EXPECT_EQ(source, 0x22);
  EXPECT_EQ(identity, "ATMega32  VANTO");
}

TEST(DeviceMessages, IdentityEndsAtNulOrAtPayloadEnd) {
  LinkFrame frame = BuildModeReply(1, "ABCDE");
  uint8_t source = 0;
  std::string identity;
  frame.payload[3] = 0;  // NUL inside the text
  ASSERT_TRUE(ReadModeReply(frame, source, identity));
  EXPECT_EQ(identity, "AB");

  frame = BuildModeReply(1, "ABCDE");
  frame.length = 6;  // drop the NUL; the record behind the payload holds more text
  std::memset(frame.payload + 6, 'X', 20);
  ASSERT_TRUE(ReadModeReply(frame, source, identity));
  EXPECT_EQ(identity, "ABCDE");
}

TEST(DeviceMessages, PageRequestAndModeRequest) {
  const LinkFrame request = BuildPageRequest(5, 0x0102, 1);
  EXPECT_EQ(Bytes(request.payload, request.payload + request.length), Hex("04 02 01 01"));
  uint16_t page = 0;
  uint8_t half = 0;
  ASSERT_TRUE(ReadPageRequest(OverBinary(request), page, half));
  EXPECT_EQ(page, 0x0102);
  EXPECT_EQ(half, 1);
  EXPECT_TRUE(ReadModeRequest(OverBinary(BuildModeRequest(5))));
}

TEST(DeviceMessages, StatusReportReadsTheDataBytesAfterType) {
  // As the device sends it: a single colon, 28 characters.
  const AsciiFrame got = FromAscii(":F8010D0105070204630C1C2A09;");
  EXPECT_EQ(got.dataCount, 9);
  StatusReport r{};
  ASSERT_TRUE(ReadStatusReport(got.frame, got.dataCount, r));
  EXPECT_EQ(Bytes(r.atmega, r.atmega + 3), Hex("01 05 07"));
  EXPECT_EQ(Bytes(r.dsp, r.dsp + 2), Hex("02 04"));
  EXPECT_EQ(r.dspLetter, 'c');
  EXPECT_EQ(r.voltage, 3100);
  EXPECT_EQ(r.tuning, 42);

  // The builder gives the same report through the ASCII encoder.
  char text[MAX_ASCII_FRAME + 1] = {};
  EncodeAsciiFrame(BuildStatusReport(1, r), text);
  StatusReport again{};
  const AsciiFrame built = FromAscii(text);
  ASSERT_TRUE(ReadStatusReport(built.frame, built.dataCount, again));
  EXPECT_EQ(std::memcmp(&again, &r, sizeof(r)), 0);
}

TEST(DeviceMessages, IoReport) {
  uint8_t bits = 0;
  const AsciiFrame got = FromAscii(":F8010B31B5;");
  ASSERT_TRUE(ReadIoReport(got.frame, got.dataCount, bits));
  EXPECT_EQ(bits, 0x31);
  char text[MAX_ASCII_FRAME + 1] = {};
  EncodeAsciiFrame(BuildIoReport(1, 0x82), text);
  const AsciiFrame built = FromAscii(text);
  ASSERT_TRUE(ReadIoReport(built.frame, built.dataCount, bits));
  EXPECT_EQ(bits, 0x82);
}

TEST(HostMessages, DeviceReadsPageDataWithItsHalf) {
  uint8_t data[PAGE_DATA_BYTES];
  for (int i = 0; i < PAGE_DATA_BYTES; ++i) data[i] = static_cast<uint8_t>(0xC0 + i);
  PageData page{};
  ASSERT_TRUE(ReadPageData(OverBinary(BuildPageData(7, 0, 0x0102, 1, data), 7), page));
  EXPECT_EQ(page.page, 0x0102);
  EXPECT_EQ(page.half, 1);
  EXPECT_EQ(std::memcmp(page.data, data, PAGE_DATA_BYTES), 0);
}

// Replies that are not the message, or shorter than its layout, are refused,
// so no field of an earlier frame is taken as new.
TEST(Readers, RefuseOtherMessagesAndShortReplies) {
  auto withLength = [](LinkFrame frame, uint8_t length) {
    frame.length = length;
    return frame;
  };
  auto withType = [](LinkFrame frame, uint8_t type) {
    frame.type = type;
    return frame;
  };
  const LinkFrame modeReply = BuildModeReply(1, "ATMega32  VANTO");
  const LinkFrame pageRequest = BuildPageRequest(1, 3, 0);
  const LinkFrame modeRequest = BuildModeRequest(1);
  uint8_t source = 0, half = 0, bits = 0;
  uint16_t page = 0;
  std::string identity;
  StatusReport report{};
  PageData pageData{};
  uint8_t data[PAGE_DATA_BYTES] = {};
  struct Case {
    const char* name;
    bool taken;
  } cases[] = {
      {"mode reply without identity byte",
       ReadModeReply(withLength(modeReply, 1), source, identity)},
      {"mode reply of type ACK", ReadModeReply(withType(modeReply, TYPE_ACK), source, identity)},
      {"page request as mode reply", ReadModeReply(pageRequest, source, identity)},
      {"page request with 3 payload bytes",
       ReadPageRequest(withLength(pageRequest, 3), page, half)},
      {"search as page request", ReadPageRequest(BuildSearch(1), page, half)},
      {"page data as page request", ReadPageRequest(BuildPageData(1, 0, 3, 0, data), page, half)},
      {"mode request without payload", ReadModeRequest(withLength(modeRequest, 0))},
      {"mode request of type ACK", ReadModeRequest(withType(modeRequest, TYPE_ACK))},
      {"status report with 8 data bytes",
       ReadStatusReport(withType(LinkFrame{}, TYPE_STATUS_REPORT), 8, report)},
      {"IO report as status report",
       ReadStatusReport(withType(LinkFrame{}, TYPE_IO_REPORT), 9, report)},
      {"IO report without data byte", ReadIoReport(withType(LinkFrame{}, TYPE_IO_REPORT), 0, bits)},
      {"status report as IO report",
       ReadIoReport(withType(LinkFrame{}, TYPE_STATUS_REPORT), 9, bits)},
      {"page data with 67 payload bytes",
       ReadPageData(withLength(BuildPageData(1, 0, 3, 0, data), 67), pageData)},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.taken) << c.name;
}

}  // namespace
