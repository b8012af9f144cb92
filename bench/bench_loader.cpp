// Decoding the four built-in HEX texts into a firmware set, as the program
// does once at its first run: slots 135 to 138, each into its own buffer with
// its identity check.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "firmware/Firmware.h"
#include "firmware/FirmwareSet.h"

namespace {

void BM_LoadBuiltinImages(benchmark::State& state) {
  const std::array<std::string_view, 4> texts = {
      BuiltinHexText(IMAGE_DSP_V1), BuiltinHexText(IMAGE_ATMEGA_V1), BuiltinHexText(IMAGE_ARM_V2),
      BuiltinHexText(IMAGE_ATMEGA_V2)};
  int64_t textBytes = 0;
  for (std::string_view text : texts) textBytes += static_cast<int64_t>(text.size());
  for (auto _ : state) {
    const FirmwareSet set(texts);
    int failures = 0;
    for (const DecodedImage& image : set.Images()) failures += image.result != 0;
    if (failures != 0) {
      state.SkipWithError("a built-in text did not load");
      break;
    }
    benchmark::DoNotOptimize(set.Images()[0].bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * textBytes);
  state.counters["text_bytes"] = static_cast<double>(textBytes);
}
BENCHMARK(BM_LoadBuiltinImages)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
