// The four HEX texts built into the program: their layout as text, the images
// they load into, and an independent reader's view of the same bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "RunRig.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareSet.h"

namespace {

struct TextFacts {
  int slot;
  size_t textSize;
  std::vector<std::pair<int, int>> typeRuns;  // record type, records in a row
  size_t dataBytes;
  size_t minRecord;
  size_t maxRecord;
  unsigned wordSize;    // 2: the address field counts 16-bit words
  uint32_t addressEnd;  // one past the highest address of the data records
};

const TextFacts kTexts[] = {
    {135, 118302, {{4, 1}, {0, 1536}, {1, 1}}, 49152, 32, 32, 2, 0x6000},
    {136, 52092, {{0, 985}, {1, 1}}, 19637, 1, 20, 1, 0x7000},
    {137, 83436, {{4, 1}, {0, 1853}, {5, 1}, {1, 1}}, 29648, 16, 16, 1, 0x73D0},
    {138, 52455, {{0, 992}, {1, 1}}, 19773, 1, 20, 1, 0x7000},
};

unsigned Hex2(const std::string& s, size_t pos) {
  return std::stoul(s.substr(pos, 2), nullptr, 16);
}

TEST(BuiltinTexts, RecordLayout) {
  for (const TextFacts& f : kTexts) {
    SCOPED_TRACE(f.slot);
    const std::string text(BuiltinHexText(f.slot));
    EXPECT_EQ(text.size(), f.textSize);
    ASSERT_GE(text.size(), 13u);
    EXPECT_EQ(text.front(), ':');
    EXPECT_EQ(text.substr(text.size() - 13), ":00000001FF\r\n");

    std::vector<std::pair<int, int>> runs;
    size_t dataBytes = 0, minRecord = SIZE_MAX, maxRecord = 0;
    uint32_t addressEnd = 0;  // records come in rising order from address 0
    for (size_t at = 0; at < text.size();) {
      const size_t crlf = text.find("\r\n", at);
      ASSERT_NE(crlf, std::string::npos);
      const std::string line = text.substr(at, crlf - at);
      at = crlf + 2;
      ASSERT_EQ(line.find_first_not_of("0123456789ABCDEF", 1), std::string::npos) << line;
      const unsigned count = Hex2(line, 1), type = Hex2(line, 7);
      ASSERT_EQ(line.size(), 11 + 2 * count) << line;
      if (runs.empty() || runs.back().first != static_cast<int>(type)) runs.emplace_back(type, 0);
      ++runs.back().second;
      if (type == 0) {
        dataBytes += count;
        minRecord = std::min<size_t>(minRecord, count);
        maxRecord = std::max<size_t>(maxRecord, count);
        const uint32_t address = Hex2(line, 3) << 8 | Hex2(line, 5);
        EXPECT_GE(address, addressEnd) << line;
        if (dataBytes == count) {
          EXPECT_EQ(address, 0u) << "first data record";
        }
        addressEnd = address + count / f.wordSize;
      }
    }
    EXPECT_EQ(runs, f.typeRuns);
    EXPECT_EQ(dataBytes, f.dataBytes);
    EXPECT_GE(minRecord, f.minRecord);
    EXPECT_EQ(maxRecord, f.maxRecord);
    EXPECT_EQ(addressEnd, f.addressEnd);
  }
}

// A slot's built-in text loaded into a buffer of its own.
struct Loaded {
  int result = 0;
  int32_t length = 0;
  std::vector<uint8_t> image = std::vector<uint8_t>(FIRMWARE_IMAGE_SIZE);
};

Loaded LoadBuiltin(int slot, int textSlot = 0) {
  Loaded loaded;
  loaded.result = LoadHexText(slot, BuiltinHexText(textSlot != 0 ? textSlot : slot),
                              loaded.image.data(), loaded.length);
  return loaded;
}

const DecodedImage& Builtin(int slot) {
  const DecodedImage* image = FirmwareSet::Builtin().Find(slot);
  EXPECT_NE(image, nullptr) << slot;
  static const DecodedImage kNone;
  return image != nullptr ? *image : kNone;
}

TEST(BuiltinImages, EachLoadsOnlyUnderItsOwnNumber) {
  for (const ImageInfo& text : kImageCatalogue) {
    for (const ImageInfo& slot : kImageCatalogue) {
      SCOPED_TRACE("text " + std::to_string(text.slot) + " as " + std::to_string(slot.slot));
      EXPECT_EQ(LoadBuiltin(slot.slot, text.slot).result, text.slot == slot.slot ? 0 : -11);
    }
  }
  EXPECT_EQ(LoadBuiltin(134).result, -8);
  EXPECT_EQ(LoadBuiltin(139).result, -8);
  EXPECT_EQ(FirmwareSet::Builtin().Find(134), nullptr);
  EXPECT_EQ(FirmwareSet::Builtin().Find(139), nullptr);
}

// Image bytes counted back from the end of the image.
struct TrailerBytes {
  int slot;
  int fromEnd;
  std::string bytes;
};

const TrailerBytes kTrailers[] = {
    {135, 20,
     std::string(" DSP28     VANTO\x02\x04"
                 "c\0",
                 19)},
    {136, 18,
     std::string("\x01\x05\x07"
                 "ATMega32  VANTO",
                 18)},
    {137, 44, std::string(" DSP28     VANTO V2\0", 20)},
    {138, 18,
     std::string("\x02\x00\x01"
                 "ATMega32 VANTO2",
                 18)},
};

TEST(BuiltinImages, LengthsAndTrailers) {
  for (const TrailerBytes& t : kTrailers) {
    SCOPED_TRACE(t.slot);
    const ImageInfo* info = FindImage(t.slot);
    ASSERT_NE(info, nullptr);
    const DecodedImage& decoded = Builtin(t.slot);
    ASSERT_EQ(decoded.result, 0);
    EXPECT_EQ(decoded.slot, t.slot);
    EXPECT_EQ(decoded.info, info);
    ASSERT_EQ(decoded.bytes.size(), FIRMWARE_IMAGE_SIZE);
    const int32_t length = decoded.length;
    EXPECT_EQ(length, info->length);
    const uint8_t* image = decoded.bytes.data();
    // The set holds what a load of the text gives.
    const Loaded loaded = LoadBuiltin(t.slot);
    EXPECT_EQ(loaded.length, length);
    EXPECT_TRUE(loaded.image == decoded.bytes);
    EXPECT_EQ(std::string(image + length - t.fromEnd, image + length - t.fromEnd + t.bytes.size()),
              t.bytes);
    EXPECT_TRUE(WindowReads(image, length, length - info->windowFromEnd,
                            static_cast<int>(info->identity.size()), info->identity));
    // Bytes the binary link escapes must travel; an erased image would hide that.
    for (uint8_t b : {0x7D, 0xC0, 0xC1, 0x00})
      EXPECT_NE(std::find(image, image + length, b), image + length) << int(b);
    EXPECT_EQ(image[length], 0xFF);
  }
}

TEST(BuiltinImages, AtmegaBuildStamps) {
  for (int slot : {IMAGE_ATMEGA_V1, IMAGE_ATMEGA_V2}) {
    SCOPED_TRACE(slot);
    const DecodedImage& decoded = Builtin(slot);
    ASSERT_EQ(decoded.result, 0);
    const char* end = reinterpret_cast<const char*>(decoded.bytes.data()) + decoded.length;
    const std::string date(end - 64, 12), time(end - 52, 9);
    EXPECT_EQ(date.find_first_not_of(" 0123456789", 3), 11u) << date;  // "Mmm dd yyyy" NUL
    EXPECT_EQ(date.back(), '\0');
    EXPECT_EQ(time.find_first_not_of(":0123456789"), 8u) << time;  // "hh:mm:ss" NUL
    EXPECT_EQ(time[2], ':');
    EXPECT_EQ(time[5], ':');
  }
}

// Until a device names itself, a run answers page requests from the DSP image.
TEST(BuiltinImages, StartSelectsTheDspImage) {
  std::vector<int32_t> lengths;
  for (const DecodedImage& image : FirmwareSet::Builtin().Images()) {
    EXPECT_EQ(image.result, 0) << image.slot;
    lengths.push_back(image.length);
  }
  EXPECT_EQ(lengths, (std::vector<int32_t>{49152, 28672, 29648, 28672}));

  RunRig rig;
  EXPECT_EQ(rig.run.Image(), nullptr);
  rig.Start();
  ASSERT_NE(rig.run.Image(), nullptr);
  EXPECT_EQ(rig.run.Image(), FirmwareSet::Builtin().Find(IMAGE_DSP_V1));
  EXPECT_EQ(rig.run.Image()->length, 49152);
  rig.Reply(BuildPageRequest(1, 2, 1));
  const auto& dsp = Builtin(IMAGE_DSP_V1).bytes;
  EXPECT_EQ(rig.Last().data(),
            std::vector<uint8_t>(dsp.begin() + 2 * 128 + 64, dsp.begin() + 3 * 128));
}

// objcopy reads Intel HEX on its own; it does not know the DSP's word
// addresses, so 135 is left out.
TEST(BuiltinImages, ObjcopyReadsTheSameBytes) {
  if (std::system("objcopy --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "objcopy missing";
  const std::string dir = ::testing::TempDir();
  for (int slot : {136, 137, 138}) {
    SCOPED_TRACE(slot);
    const std::string hex = dir + "/qx4400_" + std::to_string(slot) + ".hex";
    const std::string bin = dir + "/qx4400_" + std::to_string(slot) + ".bin";
    std::ofstream(hex, std::ios::binary) << BuiltinHexText(slot);
    const std::string command =
        "objcopy -I ihex -O binary --gap-fill 0xff '" + hex + "' '" + bin + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(bin, std::ios::binary);
    const std::string theirs((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
    std::remove(hex.c_str());
    std::remove(bin.c_str());

    const DecodedImage& decoded = Builtin(slot);
    ASSERT_EQ(decoded.result, 0);
    const auto* image = reinterpret_cast<const char*>(decoded.bytes.data());
    EXPECT_EQ(theirs.size(), static_cast<size_t>(decoded.length));
    EXPECT_TRUE(theirs == std::string(image, image + decoded.length));
  }
}

}  // namespace
