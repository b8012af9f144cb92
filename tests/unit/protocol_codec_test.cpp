// Binary and ASCII framing: bytes on the wire, decoder results, round trips.
#include <gtest/gtest.h>

#include <random>

#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"
#include "protocol_bytes.h"

namespace {

// Prefixed is the binary frame behind a ten-character ASCII header; Ascii is text from start to
// end.
enum class Framing { Binary, Prefixed, Ascii };

// The address goes only into the prefixed header and is independent of frame.destination, so cases
// with the other two framings pass 0. The one buffer is sized for the prefixed form and serves all
// three framings.
Bytes Encode(const LinkFrame& frame, Framing framing, uint8_t address) {
  uint8_t out[PREFIX_HEADER_SIZE + MAX_BINARY_FRAME] = {};
  size_t n = 0;
  switch (framing) {
    case Framing::Binary:
      n = EncodeBinaryFrame(frame, out);
      break;
    case Framing::Prefixed:
      n = EncodePrefixedFrame(frame, address, out);
      break;
    case Framing::Ascii:
      n = EncodeAsciiFrame(frame, reinterpret_cast<char*>(out));
      break;
  }
  return Bytes(out, out + n);
}

// The struct wrapper lets the lambda below return the array by value, which a bare array does not
// allow.
struct PageBytes {
  uint8_t data[PAGE_DATA_BYTES];
};
// The values run from 0 to 63, below every special byte, so the page case can list them on the
// wire without escapes.
constexpr PageBytes kSequence = [] {
  PageBytes page{};
  for (int i = 0; i < PAGE_DATA_BYTES; ++i) page.data[i] = static_cast<uint8_t>(i);
  return page;
}();
constexpr PageBytes kZeros{};

Bytes Range(int from, int count) {
  Bytes out;
  for (int i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(from + i));
  return out;
}

// Takes the frame by value, so a table entry can change aux within one expression. The prefixed
// case uses it with 0x33: the wire still shows aux 00 and checksum 4B, where a transmitted 0x33
// would have made it 7E.
LinkFrame WithAux(LinkFrame frame, uint8_t aux) {
  frame.aux = aux;
  return frame;
}

TEST(FrameEncoding, MessagesGoOutAsTheseBytes) {
  const Bytes searchHeader1 = Text(":01F85044;");
  // Binary checksums add the plain bytes modulo 256, then get escaped like any other byte: for the
  // ACK with 0xA6, 01+F8+21+00+A6 = 0x1C0, so C0 goes out as 7D E0 (C0 xor 20). Text checksums add
  // the character codes between the colon and the checksum: "01F850" gives 0x144, sent as 44,
  // while the lower-case "0af850" style of address 10 raises the sum. In the page case, length
  // 0x44 is 4 bytes of command, page and half plus 64 data bytes, with the page number low byte
  // first.
  struct Case {
    const char* name;
    LinkFrame frame;
    Framing framing;
    uint8_t address;
    Bytes expected;
  } cases[] = {
      {"search to 1, prefixed", BuildSearch(1), Framing::Prefixed, 1,
       searchHeader1 + Hex("C0 01 F8 50 01 00 01 4B C1")},
      {"prefixed header for 10: lower-case address and checksum 0x74", BuildSearch(10),
       Framing::Prefixed, 10, Text(":0aF85074;") + Hex("C0 0A F8 50 01 00 01 54 C1")},
      {"prefixed form sends aux 0", WithAux(BuildSearch(1), 0x33), Framing::Prefixed, 1,
       searchHeader1 + Hex("C0 01 F8 50 01 00 01 4B C1")},
      {"destination 0x7D escaped, checksum over the plain byte", BuildSearch(0x7D), Framing::Binary,
       0, Hex("C0 7D 5D F8 50 01 00 01 C7 C1")},
      {"checksum 0xC0 escaped", BuildAck(1, 0xA6), Framing::Binary, 0,
       Hex("C0 01 F8 21 00 A6 7D E0 C1")},
      {"programming mode to 1", BuildProgramMode(1), Framing::Prefixed, 1,
       searchHeader1 + Hex("C0 01 F8 50 02 00 0A 01 56 C1")},
      {"ACK to 1", BuildAck(1, 0), Framing::Binary, 0, Hex("C0 01 F8 21 00 00 1A C1")},
      {"page 0x0102 half 1", BuildPageData(1, 0, 0x0102, 1, kSequence.data), Framing::Binary, 0,
       Hex("C0 01 F8 50 44 00 03 02 01 01") + Range(0, 64) + Hex("74 C1")},
      {"end marker", BuildPageData(1, 0, PAGE_END_MARKER, 0, kZeros.data), Framing::Binary, 0,
       Hex("C0 01 F8 50 44 00 03 FF FF 00") + Bytes(64, 0) + Hex("8E C1")},
      {"status request to 1", BuildStatusRequest(1), Framing::Ascii, 0, Text("::01F80C52;")},
      {"status request to 10", BuildStatusRequest(10), Framing::Ascii, 0, Text("::0AF80C62;")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.frame, c.framing, c.address), c.expected);
  }
}

// C0, content, checksum, C1 without escaping (the content holds no special byte).
Bytes Plain(const Bytes& content) {
  // The sum wraps at 256 and is also written unescaped, so it must not come out as 7D, C0 or C1.
  // The 128-byte case sums to 0xA49 and sends 49.
  uint8_t sum = 0;
  for (uint8_t b : content) sum = static_cast<uint8_t>(sum + b);
  return Hex("C0") + content + Bytes{sum} + Hex("C1");
}

TEST(BinaryDecoder, ResultsInTheirOrder) {
  const Bytes modeRequest = Hex("C0 F8 01 50 01 00 05 4F C1");
  // The destination and length cases carry correct checksums, so only the named fault can reject
  // them. An escape seen before the start byte stays pending: D8 xor 20 becomes F8, and the sum 4F
  // then fits. In the 255-byte case the end byte is the 256th and is not reached. The long junk
  // also has a wrong checksum and destination, which pins FRAME_TOO_LONG as the result that wins.
  struct Case {
    const char* name;
    Bytes bytes;
    int result;
  } cases[] = {
      {"good frame", modeRequest, FRAME_OK},
      {"escaped checksum", Hex("C0 F8 01 50 01 71 05 7D E0 C1"), FRAME_OK},
      {"escape before the start byte", Hex("7D C0 D8 01 50 01 00 05 4F C1"), FRAME_OK},
      {"only the first end byte counts", modeRequest + Hex("C1 C1"), FRAME_OK},
      {"128 payload bytes fill the record", Plain(Hex("F8 01 50 80 00") + Bytes(128, 0x11)),
       FRAME_OK},
      {"no content", Hex("C0 C1"), FRAME_BAD_CHECKSUM},
      {"wrong checksum", Hex("C0 F8 01 50 01 00 05 4E C1"), FRAME_BAD_CHECKSUM},
      {"addressed to a device", Hex("C0 01 F8 50 01 00 05 4F C1"), FRAME_BAD_DESTINATION},
      {"length field disagrees", Hex("C0 F8 01 50 02 00 05 50 C1"), FRAME_BAD_LENGTH},
      {"two start bytes", Hex("C0 F8") + modeRequest, FRAME_START_COUNT},
      {"bytes before any start byte", Hex("F8 01 50 01 00 05 4F C1"), FRAME_START_COUNT},
      {"no end byte", Hex("C0 F8 01 50 01 00 05 4F"), FRAME_NO_END},
      {"end byte beyond 255 bytes", Hex("C0") + Bytes(254, 0x11) + Hex("C1"), FRAME_NO_END},
      {"129 payload bytes", Plain(Hex("F8 01 50 81 00") + Bytes(129, 0x11)), FRAME_TOO_LONG},
      {"long junk before the end byte", Hex("C0") + Bytes(200, 0x22) + Hex("C1"), FRAME_TOO_LONG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FencedFrame f;
    EXPECT_EQ(DecodeBinaryFrame(c.bytes.data(), c.bytes.size(), f.frame), c.result);
    // Checked for rejected frames too, since a decoder may have stored bytes before it found the
    // fault.
    EXPECT_TRUE(f.FenceIntact());
  }
}

TEST(BinaryDecoder, GoodFrameLeavesHeaderPayloadChecksumAndEndByte) {
  const Bytes wire = Hex("C0 F8 01 50 01 71 05 7D E0 C1");
  LinkFrame frame{};
  ASSERT_EQ(DecodeBinaryFrame(wire.data(), wire.size(), frame), FRAME_OK);
  // The eight bytes are five of header, one of payload, then the checksum in unescaped form and
  // the end byte.
  EXPECT_EQ(Bytes(FrameBytes(frame), FrameBytes(frame) + 8), Hex("F8 01 50 01 71 05 C0 C1"));
}

TEST(BinaryDecoder, DeviceSideTakesAnyDestination) {
  const Bytes wire = Hex("C0 01 F8 50 01 00 05 4F C1");
  LinkFrame frame{};
  // Without the fourth argument the decoder expects the host's address, which is why the table
  // above sees these same bytes refused.
  EXPECT_EQ(DecodeBinaryFrame(wire.data(), wire.size(), frame, 1), FRAME_OK);
  EXPECT_EQ(DecodeBinaryFrame(wire.data(), wire.size(), frame, 2), FRAME_BAD_DESTINATION);
  EXPECT_EQ(DecodeBinaryFrame(wire.data(), wire.size(), frame, ANY_DESTINATION), FRAME_OK);
}

// ":" + body + its upper-case checksum + ";"
std::string Ascii(const std::string& body) {
  // Adds character codes, not the decoded bytes, so letter case matters: "F8010B" sums to 0x151
  // and gets "51".
  uint8_t sum = 0;
  for (char c : body) sum = static_cast<uint8_t>(sum + c);
  const char* digits = "0123456789ABCDEF";
  return ":" + body + digits[sum >> 4] + digits[sum & 15] + ";";
}

TEST(AsciiDecoder, ResultsAndPairCounts) {
  const std::string report = "F8010D0105070204630C1C2A";
  // The report has five hex letters, each 0x20 higher in lower case, so its checksum moves from 09
  // to A9. A second colon restarts the sum but not the pair count, hence 2 + 12 = 14. With 131
  // data bytes the record takes 3 + 131 + 1 checksum = 135 bytes; one more is refused. The 512
  // zeros sum to 0x6000, so "00" is correct and the length alone rejects them.
  struct Case {
    const char* name;
    std::string text;
    int result;
    int pairs;  // checked for good frames
  } cases[] = {
      {"status report", ":F8010D0105070204630C1C2A09;", FRAME_OK, 12},
      {"lower case", ":f8010d0105070204630c1c2aa9;", FRAME_OK, 12},
      {"several colons first", "::::" + report + "09;", FRAME_OK, 12},
      {"a colon restarts the sum", ":4142:" + report + "09;", FRAME_OK, 14},
      {"header only", Ascii("F8010B"), FRAME_OK, 3},
      {"131 data bytes fill the record", Ascii("F8010D" + std::string(262, '1')), FRAME_OK, 134},
      {"checksum of upper case sent in lower case", ":f8010d0105070204630c1c2a09;",
       FRAME_BAD_CHECKSUM, 0},
      {"wrong checksum", ":" + report + "08;", FRAME_BAD_CHECKSUM, 0},
      {"odd digit count", ":F8010D1" + std::string("09;"), FRAME_BAD_CHECKSUM, 0},
      {"non-hex data pair", Ascii("F8010DG1"), FRAME_BAD_CHECKSUM, 0},
      {"non-hex checksum", ":" + report + "0G;", FRAME_BAD_CHECKSUM, 0},
      {"only a semicolon", ";", FRAME_BAD_CHECKSUM, 0},
      {"132 data bytes", Ascii("F8010D" + std::string(264, '1')), FRAME_TOO_LONG, 0},
      {"count of 512", ":" + std::string(512, '0') + "00;", FRAME_BAD_LENGTH, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FencedFrame f;
    int pairs = -1;
    const Bytes text = Text(c.text);
    // The count leaves out the two checksum digits and the semicolon. The cast comes before the
    // subtraction because the lone ";" gives 1 - 3 = -2, which would wrap in size_t.
    EXPECT_EQ(DecodeAsciiFrame(text.data(), static_cast<int>(text.size()) - 3, f.frame, &pairs),
              c.result);
    if (c.result == FRAME_OK) {
      EXPECT_EQ(pairs, c.pairs);
    }
    EXPECT_TRUE(f.FenceIntact());
  }
}

TEST(AsciiDecoder, DataBytesFollowTypeAndChecksumFollowsThem) {
  const Bytes text = Text(":F8010D0105070204630C1C2A09;");
  LinkFrame frame{};
  ASSERT_EQ(DecodeAsciiFrame(text.data(), static_cast<int>(text.size()) - 3, frame), FRAME_OK);
  // Text data starts at record byte 3, so it overlays the length and aux fields: here they hold 01
  // and 05, and length must not be read as a payload size.
  EXPECT_EQ(Bytes(FrameBytes(frame), FrameBytes(frame) + 13),
            Hex("F8 01 0D 01 05 07 02 04 63 0C 1C 2A 09"));
}

// Random frames of every payload length, rich in 7D, C0 and C1, come back
// field for field from both framings.
TEST(FrameRoundTrip, EveryLengthBothFramings) {
  // The fixed seed makes a failing length and rep reproducible.
  std::mt19937 rng(4400);
  const uint8_t specials[] = {FRAME_ESCAPE, FRAME_START, FRAME_END};
  // About a third of the bytes are special, so escapes turn up in header, payload and checksum
  // alike.
  auto next = [&] { return rng() % 3 == 0 ? specials[rng() % 3] : static_cast<uint8_t>(rng()); };
  for (int length = 0; length <= static_cast<int>(LINK_MAX_PAYLOAD); ++length) {
    for (int rep = 0; rep < 6; ++rep) {
      SCOPED_TRACE(testing::Message() << "length " << length << " rep " << rep);
      LinkFrame sent{};
      sent.destination = next();
      sent.source = next();
      sent.type = next();
      sent.length = static_cast<uint8_t>(length);
      sent.aux = next();
      for (int i = 0; i < length; ++i) sent.payload[i] = next();
      const Bytes sentPayload(sent.payload, sent.payload + length);

      // Binary: the host decoder wants its own address.
      LinkFrame toHost = sent;
      toHost.destination = HOST_ADDRESS;
      const Bytes wire = Encode(toHost, Framing::Binary, 0);
      ASSERT_LE(wire.size(), BINARY_SCAN_LIMIT);
      LinkFrame got;
      std::memset(&got, 0xEE, sizeof(got));
      ASSERT_EQ(DecodeBinaryFrame(wire.data(), wire.size(), got), FRAME_OK);
      EXPECT_EQ(Bytes(FrameBytes(got), FrameBytes(got) + 5),
                Bytes(FrameBytes(toHost), FrameBytes(toHost) + 5));
      EXPECT_EQ(Bytes(got.payload, got.payload + length), sentPayload);
      // The checksum sits at payload[length] and the end byte after it, so the payload array needs
      // two bytes beyond LINK_MAX_PAYLOAD.
      EXPECT_EQ(got.payload[length + 1], FRAME_END);

      // ASCII: length and aux are not sent; the data bytes follow type.
      const Bytes text = Encode(sent, Framing::Ascii, 0);
      // The fixed 11 characters are two colons, six header digits, two checksum digits and the
      // semicolon.
      ASSERT_EQ(text.size(), 2u * length + 11);
      // Refilled because the binary result left the same source and type in the record, which
      // would match even if the text decoder wrote nothing.
      std::memset(&got, 0xEE, sizeof(got));
      int pairs = 0;
      ASSERT_EQ(DecodeAsciiFrame(text.data(), static_cast<int>(text.size()) - 3, got, &pairs),
                FRAME_OK);
      EXPECT_EQ(pairs, 3 + length);
      EXPECT_EQ(Bytes(FrameBytes(got), FrameBytes(got) + 3),
                Bytes(FrameBytes(sent), FrameBytes(sent) + 3));
      EXPECT_EQ(Bytes(FrameBytes(got) + 3, FrameBytes(got) + 3 + length), sentPayload);
    }
  }
}

// A length field beyond the record's room: no more than the payload's room is
// read or sent, and the encodings stay inside their bounds.
TEST(FrameEncoding, LengthBeyondTheRecordIsCutAtThePayload) {
  LinkFrame frame{};
  // With special bytes in these fields and throughout the payload, escaping doubles nearly
  // everything, which brings the binary forms close to their largest size.
  frame.destination = frame.source = frame.type = frame.aux = FRAME_END;
  frame.length = 200;
  std::memset(frame.payload, FRAME_START, sizeof(frame.payload));
  EXPECT_LE(Encode(frame, Framing::Binary, 0).size(), MAX_BINARY_FRAME);
  EXPECT_LE(Encode(frame, Framing::Prefixed, 1).size(), PREFIX_HEADER_SIZE + MAX_BINARY_FRAME);
  // An exact size shows the cut: an uncut length of 200 would give 411 characters.
  EXPECT_EQ(Encode(frame, Framing::Ascii, 0).size(), 2 * LINK_MAX_PAYLOAD + 11);
}

}  // namespace
