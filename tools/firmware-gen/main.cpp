// Writes the stand-in firmware texts 135.hex to 138.hex into a folder; with
// --next, the texts of a later stand-in release (ATmega 1.5.8 and 2.0.2, DSP
// 2.4.d, other ARM code) for trying firmware bundles.
//
// The maker's firmware is not part of the project, so the program carries
// texts that have its layout to the byte: the same record lists, sizes and
// addresses, the same trailers and identity strings, and pseudo-random
// firmware bytes in between. The output is deterministic; the build checks
// that it matches the committed copies in resources/firmware.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// --next: the later stand-in release.
bool laterRelease = false;

using Bytes = std::vector<uint8_t>;

// xorshift32: the same bytes on every platform and compiler.
class Noise {
 public:
  explicit Noise(uint32_t seed) : m_state(seed) {}
  uint8_t Next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 17;
    m_state ^= m_state << 5;
    return static_cast<uint8_t>(m_state >> 24);
  }
  void Fill(Bytes& image, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) image[i] = Next();
  }

 private:
  uint32_t m_state;
};

void Put(Bytes& image, size_t at, std::string_view text) {
  std::memcpy(image.data() + at, text.data(), text.size());
}

// Text padded with NUL bytes to its field's size.
void PutPadded(Bytes& image, size_t at, size_t size, std::string_view text) {
  std::fill(image.begin() + static_cast<long>(at), image.begin() + static_cast<long>(at + size), 0);
  Put(image, at, text);
}

void PutLe32(Bytes& image, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    image[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

class HexText {
 public:
  void Record(uint8_t type, uint16_t address, const uint8_t* data, size_t count) {
    uint8_t sum = static_cast<uint8_t>(count + (address >> 8) + (address & 0xFF) + type);
    m_text += ':';
    Byte(static_cast<uint8_t>(count));
    Byte(static_cast<uint8_t>(address >> 8));
    Byte(static_cast<uint8_t>(address));
    Byte(type);
    for (size_t i = 0; i < count; ++i) {
      Byte(data[i]);
      sum = static_cast<uint8_t>(sum + data[i]);
    }
    Byte(static_cast<uint8_t>(0x100 - sum));
    m_text += "\r\n";
  }
  void Value(uint8_t type, uint32_t value, size_t count) {
    uint8_t be[4];
    for (size_t i = 0; i < count; ++i) be[i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
    Record(type, 0, be, count);
  }
  // Data records of at most maxRecord bytes for image[from, to); the address
  // field counts bytes, or words when wordAddresses is set.
  void Data(const Bytes& image, size_t from, size_t to, size_t maxRecord, bool wordAddresses) {
    for (size_t at = from; at < to; at += maxRecord) {
      const size_t n = std::min(maxRecord, to - at);
      Record(0, static_cast<uint16_t>(wordAddresses ? at / 2 : at), image.data() + at, n);
    }
  }
  void End() { m_text += ":00000001FF\r\n"; }
  const std::string& Text() const { return m_text; }

 private:
  void Byte(uint8_t b) {
    static const char kDigits[] = "0123456789ABCDEF";
    m_text += kDigits[b >> 4];
    m_text += kDigits[b & 0xF];
  }
  std::string m_text;
};

// --- 135: DSP, first generation ---------------------------------------------
std::string DspText() {
  constexpr size_t kLength = 0xC000;
  Bytes image(kLength, 0xFF);
  Noise noise(0x44535032);
  noise.Fill(image, 0, 0xB000);  // program; the rest of the flash stays erased
  const size_t t = kLength - 32;
  Put(image, t, "202103041407");  // build stamp
  Put(image, t + 12, " DSP28     VANTO");
  image[kLength - 4] = 2;
  image[kLength - 3] = 4;
  image[kLength - 2] = laterRelease ? 'd' : 'c';
  image[kLength - 1] = 0x00;

  HexText hex;
  hex.Value(4, 0x003F, 2);  // the DSP's flash bank; marks word addresses
  hex.Data(image, 0, kLength, 32, true);
  hex.End();
  return hex.Text();
}

// --- 136 and 138: ATmega32 ---------------------------------------------------
struct Segment {
  size_t start;
  size_t size;
};

struct AtmegaSpec {
  uint32_t seed;
  Segment segments[4];  // written below the trailer; the gaps stay erased
  const char* names[3];
  const char* date;
  const char* time;
  const char* description;
  uint8_t version[3];
  const char* identity;
};

std::string AtmegaText(const AtmegaSpec& layout) {
  constexpr size_t kLength = 0x7000;
  constexpr size_t kTrailer = kLength - 160;
  Bytes image(kLength, 0xFF);
  Noise noise(layout.seed);
  noise.Fill(image, 0, kTrailer);
  // Interrupt vectors: reset jumps past the table, the rest to one handler.
  for (size_t v = 0; v < 21; ++v) {
    const uint16_t target = v == 0 ? 0x002A : 0x0034;
    image[4 * v] = 0x0C;  // jmp
    image[4 * v + 1] = 0x94;
    image[4 * v + 2] = static_cast<uint8_t>(target);
    image[4 * v + 3] = static_cast<uint8_t>(target >> 8);
  }
  for (size_t i = 0; i < 3; ++i) PutPadded(image, kTrailer + 32 * i, 32, layout.names[i]);
  PutPadded(image, kLength - 64, 12, layout.date);
  PutPadded(image, kLength - 52, 9, layout.time);
  PutPadded(image, kLength - 43, 25, layout.description);
  std::memcpy(image.data() + kLength - 18, layout.version, 3);
  if (laterRelease) image[kLength - 16] = static_cast<uint8_t>(layout.version[2] + 1);
  Put(image, kLength - 15, layout.identity);

  HexText hex;
  for (const Segment& s : layout.segments) hex.Data(image, s.start, s.start + s.size, 20, false);
  hex.Data(image, kTrailer, kLength, 20, false);
  hex.End();
  return hex.Text();
}

// Segment sizes give the catalogue's counts: 977 + 8 records with 19,637
// bytes (136) and 984 + 8 records with 19,773 bytes (138).
const AtmegaSpec kAtmegaV1 = {
    0x41544D31,
    {{0x0000, 15005}, {0x4000, 2503}, {0x5000, 1204}, {0x6000, 765}},
    {"QX4400 ATMega32 Application", "VANTO QX4400", "Stand-in image, not for devices"},
    "Mar  4 2021",
    "14:07:32",
    "QX4400 main board",
    {1, 5, 7},
    "ATMega32  VANTO",
};

const AtmegaSpec kAtmegaV2 = {
    0x41544D32,
    {{0x0000, 15503}, {0x4000, 2603}, {0x5000, 1083}, {0x6000, 424}},
    {"QX4400 V2 ATMega32 Application", "VANTO QX4400 V2", "Stand-in image, not for devices"},
    "Nov 18 2022",
    "09:41:05",
    "QX4400 V2 main board",
    {2, 0, 1},
    "ATMega32 VANTO2",
};

// --- 137: ARM, second generation --------------------------------------------
std::string ArmText() {
  constexpr size_t kLength = 0x73D0;
  constexpr uint32_t kReset = 0x080201AD;  // Thumb entry point
  Bytes image(kLength, 0xFF);
  Noise noise(laterRelease ? 0x41524D33 : 0x41524D32);
  noise.Fill(image, 0, kLength);
  PutLe32(image, 0, 0x20005000);  // initial stack pointer
  PutLe32(image, 4, kReset);
  for (size_t v = 2; v < 16; ++v) PutLe32(image, 4 * v, 0x080201C1);  // fault handlers
  Put(image, kLength - 44, " DSP28     VANTO V2");
  image[kLength - 25] = 0x00;

  HexText hex;
  hex.Value(4, 0x0802, 2);
  hex.Data(image, 0, kLength, 16, false);
  hex.Value(5, kReset, 4);
  hex.End();
  return hex.Text();
}

}  // namespace

constexpr const char* kHelp =
    "Usage: qx4400-firmware-gen [--next] OUTPUT_FOLDER\n"
    "Writes the stand-in firmware texts into OUTPUT_FOLDER (which must exist), one\n"
    "per bundle slot:\n"
    "  135.hex  dsp-v1     DSP of the QX4400        version 2.4.c (--next: 2.4.d)\n"
    "  136.hex  atmega-v1  ATmega of the QX4400     version 1.5.7 (--next: 1.5.8)\n"
    "  137.hex  arm-v2     ARM of the QX4400 V2     records no version (built in as 2.0.5)\n"
    "  138.hex  atmega-v2  ATmega of the QX4400 V2  version 2.0.1 (--next: 2.0.2)\n"
    "\n"
    "  --next     the texts of a later stand-in release (other ARM code too), for\n"
    "             trying firmware bundles\n"
    "  -h, --help this text\n";

int main(int argc, char** argv) {
  const char* folder = nullptr;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options && (arg == "--help" || arg == "-h")) {
      std::fputs(kHelp, stdout);
      return 0;
    }
    if (options && arg == "--next") {
      laterRelease = true;
    } else if (options && arg == "--") {
      options = false;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      // Never a folder named after a mistyped option.
      std::fprintf(stderr, "qx4400-firmware-gen: unknown option %s\n%s", argv[i], kHelp);
      return 2;
    } else if (folder == nullptr) {
      folder = argv[i];
    } else {
      std::fprintf(stderr, "qx4400-firmware-gen: one OUTPUT_FOLDER, not also %s\n%s", argv[i],
                   kHelp);
      return 2;
    }
  }
  if (folder == nullptr) {
    std::fprintf(stderr, "qx4400-firmware-gen: no OUTPUT_FOLDER\n%s", kHelp);
    return 2;
  }
  const std::pair<int, std::string> texts[] = {{135, DspText()},
                                               {136, AtmegaText(kAtmegaV1)},
                                               {137, ArmText()},
                                               {138, AtmegaText(kAtmegaV2)}};
  for (const auto& [slot, text] : texts) {
    const std::string path = std::string(folder) + "/" + std::to_string(slot) + ".hex";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::fprintf(stderr, "%s: cannot write\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
