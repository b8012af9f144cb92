// The codecs on the paging path: encoding a page answer, and a page request
// arriving byte by byte through a run's receive path, which decodes it and
// queues the answer, as the UI thread does for every request of a run.
// Allocations are counted: the codecs work on fixed buffers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "BenchSupport.h"
#include "firmware/Firmware.h"
#include "firmware/FirmwareSet.h"
#include "firmware/HexLoader.h"
#include "programming/ProgrammingRun.h"
#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"

// The counting operator new below hands out malloc memory and delete frees
// it; GCC cannot see that the two were replaced together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kPageBytes = 128;

// The DSP image as the loader leaves it, and its page count.
struct Image {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(FIRMWARE_IMAGE_SIZE);
  int pages = 0;
  Image() {
    const std::string_view text = BuiltinHexText(IMAGE_DSP_V1);
    int32_t length = 0;
    ReadHexRecords(IMAGE_DSP_V1, text.substr(text.find(':')), bytes.data(), length);
    pages = (length + kPageBytes - 1) / kPageBytes;
  }
};

void Report(benchmark::State& state, uint64_t allocations, uint64_t wireBytes) {
  const auto frames = static_cast<double>(state.iterations());
  state.counters["allocs_per_frame"] = static_cast<double>(allocations) / frames;
  state.counters["wire_bytes_per_frame"] = static_cast<double>(wireBytes) / frames;
}

void BM_EncodePageAnswer(benchmark::State& state) {
  const Image image;
  uint8_t out[MAX_BINARY_FRAME];
  int half = 0;  // walks the image, so escapes come as the real data has them
  uint64_t wireBytes = 0;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    uint8_t data[PAGE_DATA_BYTES];
    std::copy_n(image.bytes.data() + half * PAGE_DATA_BYTES, PAGE_DATA_BYTES, data);
    const LinkFrame frame =
        BuildPageData(1, 0, static_cast<uint16_t>(half / 2), static_cast<uint8_t>(half % 2), data);
    const size_t n = EncodeBinaryFrame(frame, out);
    benchmark::DoNotOptimize(out);
    wireBytes += n;
    if (++half == 2 * image.pages) half = 0;
  }
  Report(state, g_allocations.load() - before, wireBytes);
}
BENCHMARK(BM_EncodePageAnswer);

void BM_DecodePageRequestByteByByte(benchmark::State& state) {
  // The DSP stage of a run, without a device identity: requests are answered
  // from the DSP image. The sink takes every answer.
  NullTimers timers;
  CountingSink sink;
  ProgrammingRun run(FirmwareSet::Builtin(), sink, sink, timers);
  run.PrepareProgramming();
  run.StartProgramming({"", 1, Target::DspArm});
  if (run.CurrentStage() != Stage::DspArm || run.Image() == nullptr) {
    state.SkipWithError("the run is not in its DSP/ARM stage");
    return;
  }
  const int pages = (run.Image()->length + kPageBytes - 1) / kPageBytes;

  // Every request of the stage, encoded as the device sends it.
  std::vector<std::vector<uint8_t>> requests;
  for (int page = 0; page < pages; ++page)
    for (uint8_t half : {0, 1}) {
      std::vector<uint8_t> bytes(MAX_BINARY_FRAME);
      bytes.resize(
          EncodeBinaryFrame(BuildPageRequest(1, static_cast<uint16_t>(page), half), bytes.data()));
      requests.push_back(std::move(bytes));
    }

  size_t next = 0;
  uint64_t wireBytes = 0;
  const uint64_t framesBefore = sink.frames;
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (uint8_t byte : requests[next]) run.OnBytes(&byte, 1);
    wireBytes += requests[next].size();
    if (++next == requests.size()) next = 0;
  }
  Report(state, g_allocations.load() - before, wireBytes);
  if (static_cast<int64_t>(sink.frames - framesBefore) != state.iterations())
    state.SkipWithError("the run did not answer every request");
}
BENCHMARK(BM_DecodePageRequestByteByByte);

}  // namespace

BENCHMARK_MAIN();
