// Build-time gate for the firmware texts: each named text must load with 0
// under its own slot number, as LoadHexImage will load it at run time.
//
//   qx4400-firmware-check SLOT FILE [SLOT FILE ...]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "firmware/Firmware.h"
#include "firmware/HexLoader.h"

namespace {

int LoadResult(int slot, const std::string& text, uint8_t* image, int32_t& length) {
  const size_t start = text.find(':');
  if (start == std::string::npos) return HEX_NO_TEXT;
  const int result = ReadHexRecords(slot, std::string_view(text).substr(start), image, length);
  if (result != 0) return result;
  return ImageCarriesIdentity(slot, image, length) ? 0 : HEX_BAD_IDENTITY;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s SLOT FILE [SLOT FILE ...]\n", argv[0]);
    return 2;
  }
  auto image = std::make_unique<uint8_t[]>(FIRMWARE_IMAGE_SIZE);
  int failures = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int slot = std::atoi(argv[i]);
    std::ifstream in(argv[i + 1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot read\n", argv[i + 1]);
      ++failures;
      continue;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int32_t length = 0;
    const int result = LoadResult(slot, text, image.get(), length);
    if (result != 0) {
      std::fprintf(stderr, "%s: loads with %d under %d (image length %d); expected 0\n",
                   argv[i + 1], result, slot, static_cast<int>(length));
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
