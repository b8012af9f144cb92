// Loading the four built-in HEX texts as Start does: slots 138, 137, 136 and
// 135, in that order, each into its buffer with its identity check.
#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "firmware/Firmware.h"

namespace {

constexpr int kStartOrder[] = {IMAGE_ATMEGA_V2, IMAGE_ARM_V2, IMAGE_ATMEGA_V1, IMAGE_DSP_V1};

void BM_LoadBuiltinImages(benchmark::State& state) {
  BenchDialog rig;
  int64_t textBytes = 0;
  for (int slot : kStartOrder) textBytes += static_cast<int64_t>(BuiltinHexText(slot).size());
  for (auto _ : state) {
    int failures = 0;
    for (int slot : kStartOrder) failures += rig.dlg.LoadHexImage(slot) != 0;
    if (failures != 0) {
      state.SkipWithError("a built-in text did not load");
      break;
    }
    benchmark::DoNotOptimize(rig.dlg.m_pImage);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * textBytes);
  state.counters["text_bytes"] = static_cast<double>(textBytes);
}
BENCHMARK(BM_LoadBuiltinImages)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
