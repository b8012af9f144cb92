// FrameReceiver: the state the binary and ASCII receive paths leave, byte by
// byte.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/FrameCodec.h"
#include "protocol/FrameReceiver.h"
#include "protocol_bytes.h"

namespace {

class Receiver : public testing::Test {
 protected:
  FrameReceiver rx;

  // The frames the bytes completed.
  int Binary(const Bytes& bytes) {
    int taken = 0;
    for (uint8_t b : bytes) taken += rx.PushBinary(b) ? 1 : 0;
    return taken;
  }
  int Ascii(const std::string& text) {
    int taken = 0;
    for (char c : text) taken += rx.PushAscii(static_cast<uint8_t>(c)) ? 1 : 0;
    return taken;
  }
  Bytes Record(size_t n) const { return Bytes(FrameBytes(rx.Frame()), FrameBytes(rx.Frame()) + n); }
  Bytes Held() const { return Bytes(rx.Held(), rx.Held() + rx.HeldCount()); }
};

const Bytes kPageRequest = Hex("C0 F8 01 50 04 00 04 02 01 01 55 C1");
const std::string kStatusReport = "::F8010D0105070204630C1C2A09;";

TEST_F(Receiver, BinaryFrameIsDecodedAndKeptUntilTheNextStartByte) {
  EXPECT_EQ(Binary(Hex("11 22") + kPageRequest), 1);  // noise before the start byte goes with it
  EXPECT_EQ(Record(11), Hex("F8 01 50 04 00 04 02 01 01 55 C1"));
  EXPECT_EQ(Held(), kPageRequest);

  // A second end byte takes the same frame again.
  EXPECT_EQ(Binary(Hex("C1")), 1);
  EXPECT_EQ(Record(11), Hex("F8 01 50 04 00 04 02 01 01 55 C1"));
  EXPECT_EQ(rx.HeldCount(), kPageRequest.size() + 1);

  EXPECT_EQ(Binary(Hex("C0")), 0);
  EXPECT_EQ(Held(), Hex("C0"));
}

TEST_F(Receiver, BinaryFrameOfAnotherTypeIsDecodedButNotTaken) {
  // An ACK (type 0x21) from the device: it lands in the frame, nothing acts on it.
  EXPECT_EQ(Binary(Hex("C0 F8 01 21 00 00 1A C1")), 0);
  EXPECT_EQ(rx.Frame().type, 0x21);
  EXPECT_EQ(rx.Frame().source, 1);
}

TEST_F(Receiver, BytesBeforeTheFirstStartByteAreCollectedFromZero) {
  const Bytes body = Hex("F8 01 50 01 00 05 4F C1");
  EXPECT_EQ(Binary(body), 0);
  EXPECT_EQ(Held(), body);
  LinkFrame frame{};
  EXPECT_EQ(DecodeBinaryFrame(rx.Held(), rx.HeldCount(), frame), FRAME_START_COUNT);
}

TEST_F(Receiver, FullBinaryBufferDropsBytesUntilAStartByte) {
  EXPECT_EQ(Binary(Bytes(600, 0x11)), 0);
  EXPECT_EQ(rx.HeldCount(), FrameReceiver::kBufferSize);
  EXPECT_EQ(Binary(Hex("C1")), 0);  // dropped: nothing decoded
  EXPECT_EQ(rx.HeldCount(), FrameReceiver::kBufferSize);
  EXPECT_EQ(Record(5), Bytes(5, 0x00));
  EXPECT_EQ(Binary(kPageRequest), 1);
  EXPECT_EQ(Held(), kPageRequest);
  EXPECT_EQ(rx.Frame().source, 1);
}

TEST_F(Receiver, AsciiFrameIsDecodedAndTheBufferEmptied) {
  EXPECT_EQ(Ascii(kStatusReport), 1);
  EXPECT_EQ(rx.HeldCount(), 0u);
  EXPECT_EQ(rx.DataCount(), 9);
  EXPECT_EQ(Record(13), Hex("F8 01 0D 01 05 07 02 04 63 0C 1C 2A 09"));
}

TEST_F(Receiver, BadAsciiFrameKeepsTheBufferUntilAColon) {
  ASSERT_EQ(Ascii(kStatusReport), 1);
  const std::string bad = ":F8010B31B6;";
  const std::string good = "F8010B31B5;";
  EXPECT_EQ(Ascii(bad), 0);
  EXPECT_EQ(rx.HeldCount(), bad.size());
  EXPECT_EQ(Ascii(good), 0);  // added behind the bad text: fails again
  EXPECT_EQ(rx.HeldCount(), bad.size() + good.size());
  EXPECT_EQ(rx.DataCount(), 9);  // the last good frame's
  EXPECT_EQ(Ascii(":" + good), 1);
  EXPECT_EQ(rx.HeldCount(), 0u);
  EXPECT_EQ(rx.DataCount(), 1);
  EXPECT_EQ(Record(4), Hex("F8 01 0B 31"));
}

TEST_F(Receiver, AsciiTextWithoutFullHeaderCarriesNoData) {
  ASSERT_EQ(Ascii(kStatusReport), 1);
  EXPECT_EQ(Ascii(":00;"), 1);  // no pairs, checksum 0
  EXPECT_EQ(rx.HeldCount(), 0u);
  EXPECT_EQ(rx.DataCount(), 0);
}

TEST_F(Receiver, FullAsciiBufferDropsTheSemicolon) {
  ASSERT_EQ(Ascii(kStatusReport), 1);
  EXPECT_EQ(Ascii(std::string(600, '0')), 0);
  EXPECT_EQ(rx.HeldCount(), FrameReceiver::kBufferSize);
  EXPECT_EQ(Ascii(";"), 0);
  EXPECT_EQ(rx.HeldCount(), FrameReceiver::kBufferSize);
  EXPECT_EQ(rx.DataCount(), 9);
  EXPECT_EQ(Ascii(":F8010B31B5;"), 1);
  EXPECT_EQ(rx.DataCount(), 1);
}

TEST_F(Receiver, BothPathsShareOneBuffer) {
  // Half a binary frame, then the ASCII path: the ':' starts over.
  EXPECT_EQ(Binary(Hex("C0 F8 01 50")), 0);
  EXPECT_EQ(Ascii(":F8010B31B5;"), 1);
  EXPECT_EQ(rx.HeldCount(), 0u);
  EXPECT_EQ(Binary(kPageRequest), 1);
  EXPECT_EQ(Held(), kPageRequest);
}

}  // namespace
