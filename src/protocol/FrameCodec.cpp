#include "protocol/FrameCodec.h"

#include <algorithm>

namespace {

constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

int HexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two hex digits of either case; false when one is not a digit.
bool PairToByte(const uint8_t* text, uint8_t& value) {
  const int high = HexDigit(text[0]);
  const int low = HexDigit(text[1]);
  if (high < 0 || low < 0) return false;
  value = static_cast<uint8_t>(high << 4 | low);
  return true;
}

template <typename Char>
Char* PutPair(Char* out, uint8_t value, const char* digits) {
  out[0] = static_cast<Char>(digits[value >> 4]);
  out[1] = static_cast<Char>(digits[value & 0x0F]);
  return out + 2;
}

uint8_t* PutEscaped(uint8_t* out, uint8_t value) {
  if (value == FRAME_ESCAPE || value == FRAME_START || value == FRAME_END) {
    *out++ = FRAME_ESCAPE;
    value ^= 0x20;
  }
  *out++ = value;
  return out;
}

size_t PayloadBytes(const LinkFrame& frame) {
  return std::min<size_t>(frame.length, LINK_MAX_PAYLOAD);
}

size_t EncodeBinary(const LinkFrame& frame, uint8_t aux, uint8_t* out) {
  uint8_t* p = out;
  uint8_t sum = 0;
  auto put = [&](uint8_t value) {
    sum = static_cast<uint8_t>(sum + value);
    p = PutEscaped(p, value);
  };
  *p++ = FRAME_START;
  put(frame.destination);
  put(frame.source);
  put(frame.type);
  put(frame.length);
  put(aux);
  for (size_t i = 0; i < PayloadBytes(frame); ++i) put(frame.payload[i]);
  p = PutEscaped(p, sum);
  *p++ = FRAME_END;
  return static_cast<size_t>(p - out);
}

}  // namespace

size_t EncodeBinaryFrame(const LinkFrame& frame, uint8_t* out) {
  return EncodeBinary(frame, frame.aux, out);
}

size_t EncodePrefixedFrame(const LinkFrame& frame, uint8_t address, uint8_t* out) {
  out[0] = ':';
  PutPair(out + 1, address, kLowerDigits);
  const char kTypeText[] = "F850";  // source HOST_ADDRESS, type TYPE_PROGRAM
  std::copy(kTypeText, kTypeText + 4, out + 3);
  uint8_t sum = 0;
  for (int i = 1; i <= 6; ++i) sum = static_cast<uint8_t>(sum + out[i]);
  PutPair(out + 7, sum, kLowerDigits);
  out[9] = ';';
  return PREFIX_HEADER_SIZE + EncodeBinary(frame, 0, out + PREFIX_HEADER_SIZE);
}

int DecodeBinaryFrame(const uint8_t* data, size_t size, LinkFrame& frame, int destination) {
  uint8_t* record = FrameBytes(frame);
  size_t stored = 0;  // bytes the frame stores from `destination` on, end byte included
  uint8_t sum = 0;
  int starts = 0;
  bool escaped = false;
  bool ended = false;
  const size_t scan = std::min(size, BINARY_SCAN_LIMIT);
  for (size_t i = 0; i < scan && !ended; ++i) {
    uint8_t b = data[i];
    if (b == FRAME_ESCAPE) {
      escaped = true;
      continue;
    }
    if (b == FRAME_START) {
      // A restart keeps the escape flag: 7D C0 x reads x as x XOR 0x20.
      stored = 0;
      sum = 0;
      ++starts;
      continue;
    }
    if (b == FRAME_END) {
      ended = true;
    } else {
      if (escaped) b ^= 0x20;
      escaped = false;
      sum = static_cast<uint8_t>(sum + b);
    }
    if (stored < LINK_FRAME_BYTES) record[stored] = b;
    ++stored;
  }
  if (!ended) return FRAME_NO_END;
  if (starts != 1) return FRAME_START_COUNT;
  if (stored > LINK_FRAME_BYTES) return FRAME_TOO_LONG;
  if (stored < 2) return FRAME_BAD_CHECKSUM;  // no checksum byte before the end byte
  const uint8_t checksum = record[stored - 2];
  if (static_cast<uint8_t>(sum - checksum) != checksum) return FRAME_BAD_CHECKSUM;
  if (destination != ANY_DESTINATION && frame.destination != destination)
    return FRAME_BAD_DESTINATION;
  if (stored != frame.length + 7u) return FRAME_BAD_LENGTH;
  return FRAME_OK;
}

size_t EncodeAsciiFrame(const LinkFrame& frame, char* out) {
  char* p = out;
  uint8_t sum = 0;
  auto put = [&](uint8_t value) {
    p = PutPair(p, value, kUpperDigits);
    sum = static_cast<uint8_t>(sum + p[-2] + p[-1]);
  };
  *p++ = ':';
  *p++ = ':';
  put(frame.destination);
  put(frame.source);
  put(frame.type);
  for (size_t i = 0; i < PayloadBytes(frame); ++i) put(frame.payload[i]);
  p = PutPair(p, sum, kUpperDigits);
  *p++ = ';';
  return static_cast<size_t>(p - out);
}

int DecodeAsciiFrame(const uint8_t* text, int count, LinkFrame& frame, int* pairs) {
  if (count >= ASCII_COUNT_LIMIT) return FRAME_BAD_LENGTH;
  // Below 0 the checksum pair would take the ';' itself.
  if (count < 0) return FRAME_BAD_CHECKSUM;
  uint8_t* record = FrameBytes(frame);
  size_t stored = 0;
  uint8_t sum = 0;
  int i = 0;
  while (i < count) {
    if (text[i] == ':') {
      sum = 0;
      ++i;
      continue;
    }
    sum = static_cast<uint8_t>(sum + text[i] + text[i + 1]);
    uint8_t value = 0;
    if (!PairToByte(text + i, value)) return FRAME_BAD_CHECKSUM;
    if (stored >= LINK_FRAME_BYTES) return FRAME_TOO_LONG;
    record[stored++] = value;
    i += 2;
  }
  uint8_t checksum = 0;
  if (!PairToByte(text + i, checksum)) return FRAME_BAD_CHECKSUM;
  if (stored >= LINK_FRAME_BYTES) return FRAME_TOO_LONG;
  record[stored] = checksum;
  if (pairs) *pairs = static_cast<int>(stored);
  return sum == checksum ? FRAME_OK : FRAME_BAD_CHECKSUM;
}
