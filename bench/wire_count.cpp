// qx4400-wirecount: the bytes a complete Automatic Update puts on the line,
// per generation and stage, worked out from the message layouts and the
// built-in images (escapes counted from the image bytes themselves). It
// shares no code with the encoders, so it checks them as well as the run.
// Prints one JSON object; scripts/bench compares it with the simulator's count.
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "firmware/Firmware.h"
#include "firmware/HexLoader.h"

namespace {

constexpr uint8_t kHost = 0xF8;
constexpr uint8_t kDevice = 1;  // the simulator's address, taken over by the host
constexpr uint8_t kAux = 0;     // the host never sets its aux byte
constexpr uint8_t kProgram = 0x50;
constexpr uint8_t kAck = 0x21;
constexpr int kPrefixHeader = 10;      // ":aaF850cc;"
constexpr int kStatusReportText = 28;  // ':' + 12 pairs + checksum pair + ';'
constexpr int kPageBytes = 128;
constexpr int kHalfBytes = 64;
constexpr uint16_t kEndMarker = 0xFFFF;

bool Special(uint8_t b) { return b == 0x7D || b == 0xC0 || b == 0xC1; }

// Start and end bytes, the content and its checksum, each special byte doubled.
uint64_t BinaryFrame(const std::vector<uint8_t>& content) {
  uint8_t sum = 0;
  uint64_t size = 2;
  for (uint8_t b : content) {
    sum = static_cast<uint8_t>(sum + b);
    size += Special(b) ? 2 : 1;
  }
  return size + (Special(sum) ? 2 : 1);
}

uint64_t PageRequest(int page, int half) {
  return BinaryFrame({kHost, kDevice, kProgram, 4, 0, 0x04, static_cast<uint8_t>(page & 0xFF),
                      static_cast<uint8_t>(page >> 8), static_cast<uint8_t>(half)});
}

uint64_t PageAnswer(const uint8_t* image, int position, uint16_t page, int half) {
  std::vector<uint8_t> content = {kDevice,
                                  kHost,
                                  kProgram,
                                  4 + kHalfBytes,
                                  kAux,
                                  0x03,
                                  static_cast<uint8_t>(page & 0xFF),
                                  static_cast<uint8_t>(page >> 8),
                                  static_cast<uint8_t>(half)};
  content.insert(content.end(), image + position, image + position + kHalfBytes);
  return BinaryFrame(content);
}

uint64_t ModeReply(std::string_view identity) {
  std::vector<uint8_t> content = {
      kHost, kDevice, kProgram, static_cast<uint8_t>(identity.size() + 2), 0, 0x02};
  content.insert(content.end(), identity.begin(), identity.end());
  content.push_back(0);
  return BinaryFrame(content);
}

struct Stage {
  uint64_t in = 0;   // host to device
  uint64_t out = 0;  // device to host
  uint64_t endMarker = 0;
  int pages = 0;
};

// Every half page of the image is asked for and answered; the request for
// the first page at or past the image's end gets the end marker.
Stage Paging(int slot, bool statusReport) {
  std::vector<uint8_t> image(FIRMWARE_IMAGE_SIZE);
  const std::string_view text = BuiltinHexText(slot);
  int32_t length = 0;
  if (ReadHexRecords(slot, text.substr(text.find(':')), image.data(), length) != 0) {
    std::fprintf(stderr, "qx4400-wirecount: slot %d does not load\n", slot);
    std::exit(1);
  }
  Stage stage;
  stage.pages = (length + kPageBytes - 1) / kPageBytes;
  for (int page = 0; page < stage.pages; ++page)
    for (int half = 0; half < 2; ++half) {
      stage.out += PageRequest(page, half);
      stage.in += PageAnswer(image.data(), page * kPageBytes + half * kHalfBytes,
                             static_cast<uint16_t>(page), half);
    }
  stage.out += PageRequest(stage.pages, 0);
  stage.endMarker = PageAnswer(image.data(), stage.pages * kPageBytes, kEndMarker, 0);
  stage.in += stage.endMarker;
  if (statusReport) stage.out += kStatusReportText;
  return stage;
}

const ImageInfo& Image(int generation, Processor processor) {
  for (const ImageInfo& info : kImageCatalogue)
    if (info.generation == generation && info.processor == processor) return info;
  std::abort();
}

}  // namespace

int main() {
  const uint64_t search = kPrefixHeader + BinaryFrame({kDevice, kHost, kProgram, 1, 0, 0x01});
  const uint64_t programMode =
      kPrefixHeader + BinaryFrame({kDevice, kHost, kProgram, 2, 0, 0x0A, 0x01});
  const uint64_t ack = BinaryFrame({kDevice, kHost, kAck, 0, kAux});

  nlohmann::json all;
  for (int generation : {1, 2}) {
    const ImageInfo& atmega = Image(generation, Processor::ATmega);
    const ImageInfo& second = Image(generation, generation == 1 ? Processor::DSP : Processor::ARM);
    const Stage first = Paging(atmega.slot, false);
    const Stage last = Paging(second.slot, true);
    const uint64_t modeReply = ModeReply(atmega.identity);
    nlohmann::json g;
    // Outside the stages: each stage's search and mode reply, then the ACK
    // (ATmega) or the programming-mode message (DSP/ARM).
    g["idle"] = {{"in", 2 * search + ack + programMode}, {"out", 2 * modeReply}};
    g["atmega"] = {{"in", first.in}, {"out", first.out}, {"pages", first.pages}};
    g[generation == 1 ? "dsp" : "arm"] = {
        {"in", last.in}, {"out", last.out}, {"pages", last.pages}};
    // Sent as the pause begins, so it crosses the line during the pause.
    g["atmegaEndMarker"] = first.endMarker;
    all[std::to_string(generation)] = g;
  }
  std::printf("%s\n", all.dump(2).c_str());
  return 0;
}
