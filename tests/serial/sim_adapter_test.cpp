// The simulator's USB serial adapters: when the device's bytes reach the
// host and the host's bytes reach the device, on a virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/SimAdapter.h"
#include "sim/SimOptions.h"

namespace {

constexpr int64_t MS = 1000;
constexpr int64_t START_US = 5'000'000;  // the adapter's first frame and tick

AdapterModel Model(const std::string& text) {
  const auto model = ParseAdapterModel(text);
  EXPECT_TRUE(model.has_value()) << text;
  return model.value_or(AdapterModel{});
}

// Steps the clock in 100 us steps and notes when each byte reached the host.
std::vector<int64_t> HostTimes(SimAdapter& adapter, int64_t untilUs) {
  std::vector<int64_t> times;
  for (int64_t now = START_US; now <= untilUs; now += 100) {
    const size_t count = adapter.ToHost(now).size();
    times.insert(times.end(), count, now - START_US);
    adapter.Taken(count);
  }
  return times;
}

struct ReleaseCase {
  const char* adapter;
  std::vector<int64_t> arrivalsUs;  // from START_US, one byte each
  std::vector<int64_t> expectedUs;  // when each reaches the host
};

class AdapterRelease : public testing::TestWithParam<ReleaseCase> {};

TEST_P(AdapterRelease, BytesReachTheHostAtTheAdaptersReleaseTimes) {
  const ReleaseCase& c = GetParam();
  SimAdapter adapter(Model(c.adapter), 1, START_US);
  std::vector<int64_t> times;
  size_t next = 0;
  for (int64_t now = START_US; now <= START_US + 100 * MS; now += 100) {
    while (next < c.arrivalsUs.size() && START_US + c.arrivalsUs[next] <= now) {
      const uint8_t byte = static_cast<uint8_t>(next);
      adapter.FromDevice({&byte, 1}, START_US + c.arrivalsUs[next]);
      ++next;
    }
    const size_t count = adapter.ToHost(now).size();
    times.insert(times.end(), count, now - START_US);
    adapter.Taken(count);
  }
  EXPECT_EQ(times, c.expectedUs) << c.adapter;
  EXPECT_TRUE(adapter.Empty());
}

std::vector<int64_t> Repeat(int64_t value, size_t count) {
  return std::vector<int64_t>(count, value);
}

// Arrival times of bytes that follow each other on the wire (87 us a byte at 115200 baud).
std::vector<int64_t> Spaced(size_t count, int64_t firstUs, int64_t stepUs) {
  std::vector<int64_t> times;
  for (size_t i = 0; i < count; ++i) times.push_back(firstUs + static_cast<int64_t>(i) * stepUs);
  return times;
}

std::vector<int64_t> Joined(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AdapterRelease,
    testing::Values(
        // The FTDI timer ticks every 16 ms: a short reply waits for the tick.
        ReleaseCase{"ftdi", {100, 187, 274}, Repeat(16 * MS, 3)},
        ReleaseCase{"ftdi", {15'900}, {16 * MS}},
        // A byte on the tick itself misses it.
        ReleaseCase{"ftdi", {16 * MS}, {32 * MS}},
        // The timer set to 1 ms: the next millisecond.
        ReleaseCase{"ftdi:1", {100, 187}, Repeat(1 * MS, 2)},
        ReleaseCase{"ftdi:4", {4'100}, {8 * MS}},
        // 62 bytes fill a packet: it goes with the next frame, not the tick;
        // the 63rd waits for the tick.
        ReleaseCase{"ftdi", Spaced(63, 100, 87), Joined(Repeat(6 * MS, 62), {16 * MS})},
        // The flush time fixed: the line quiet that long, then the next frame.
        ReleaseCase{"cdc-acm:2", {100, 187}, Repeat(3 * MS, 2)},
        ReleaseCase{"cdc-acm:3", {0}, {3 * MS}},
        // A byte after the flush starts a packet of its own.
        ReleaseCase{"cdc-acm:2", {100, 2'200}, {3 * MS, 5 * MS}},
        // Bytes 87 us apart keep a 64-byte CDC-ACM packet open until it is
        // full; it goes with the next frame, the 65th after the flush time.
        ReleaseCase{"cdc-acm:4", Spaced(65, 100, 87), Joined(Repeat(6 * MS, 64), {10 * MS})}));

TEST(AdapterRelease, HoldModelsReleaseWithinTheirSpread) {
  struct Spread {
    const char* adapter;
    int64_t minUs, maxUs;
  };
  for (const Spread& s : {Spread{"cp210x", 1 * MS, 3 * MS}, Spread{"ch340", 1 * MS, 3 * MS},
                          Spread{"cdc-acm", 1 * MS, 4 * MS}}) {
    std::vector<int64_t> seen;
    for (uint64_t seed = 1; seed <= 40; ++seed) {
      SimAdapter adapter(Model(s.adapter), seed, START_US);
      const uint8_t byte = 0x55;
      adapter.FromDevice({&byte, 1}, START_US + 300);
      const std::vector<int64_t> times = HostTimes(adapter, START_US + 20 * MS);
      ASSERT_EQ(times.size(), 1u) << s.adapter;
      // The hold from the byte's arrival, then the next 1 ms frame.
      EXPECT_GE(times[0], 300 + s.minUs) << s.adapter;
      EXPECT_LE(times[0], 300 + s.maxUs + MS) << s.adapter;
      EXPECT_EQ(times[0] % MS, 0) << s.adapter;
      seen.push_back(times[0]);
    }
    // A spread, not one fixed figure.
    EXPECT_NE(*std::min_element(seen.begin(), seen.end()),
              *std::max_element(seen.begin(), seen.end()))
        << s.adapter;
  }
}

TEST(AdapterRelease, PacketsFillToTheModelsPayload) {
  // 100 bytes at once: FTDI sends 62 then 38, CH340 32 at a time.
  struct Fill {
    const char* adapter;
    std::vector<size_t> packets;
  };
  for (const Fill& f :
       {Fill{"ftdi", {62, 38}}, Fill{"ch340", {32, 32, 32, 4}}, Fill{"cp210x", {64, 36}}}) {
    SimAdapter adapter(Model(f.adapter), 1, START_US);
    std::vector<uint8_t> bytes(100);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
    adapter.FromDevice(bytes, START_US + 100);
    // Full packets all go in the next frame; the rest after the hold or tick.
    const std::vector<int64_t> times = HostTimes(adapter, START_US + 40 * MS);
    ASSERT_EQ(times.size(), 100u) << f.adapter;
    size_t full = 0;
    for (size_t i = 0; i + 1 < f.packets.size(); ++i) full += f.packets[i];
    EXPECT_EQ(std::count(times.begin(), times.end(), 1 * MS), static_cast<long>(full)) << f.adapter;
    EXPECT_GT(times.back(), 1 * MS) << f.adapter;
  }
}

TEST(AdapterRelease, HostBytesReachTheDeviceWithTheNextFrame) {
  SimAdapter adapter(Model("cp210x"), 1, START_US);
  const std::vector<uint8_t> page(300, 0xA5), more{1, 2};
  adapter.FromHost(page, START_US + 200);
  adapter.FromHost(more, START_US + 900);    // the same frame
  adapter.FromHost(more, START_US + 1'000);  // on the boundary: the frame after
  EXPECT_FALSE(adapter.ToDevice(START_US + 999).has_value());
  EXPECT_EQ(adapter.NextUs(), START_US + 1 * MS);
  auto first = adapter.ToDevice(START_US + 1 * MS);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->bytes.size(), 302u);
  EXPECT_EQ(first->arrivedUs, START_US + 1 * MS);
  auto second = adapter.ToDevice(START_US + 5 * MS);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->arrivedUs, START_US + 2 * MS);
  EXPECT_TRUE(adapter.Empty());
}

TEST(AdapterOption, ModelsAndTheirSettings) {
  struct Case {
    const char* text;
    bool valid;
    AdapterKind kind = AdapterKind::None;
    int64_t latencyUs = 0, holdMinUs = 0, holdMaxUs = 0;
  };
  const Case cases[] = {
      {"none", true, AdapterKind::None, 0, 0, 0},
      {"ftdi", true, AdapterKind::Ftdi, 16 * MS, 0, 0},
      {"ftdi:1", true, AdapterKind::Ftdi, 1 * MS, 0, 0},
      {"ftdi:255", true, AdapterKind::Ftdi, 255 * MS, 0, 0},
      {"cp210x", true, AdapterKind::Cp210x, 0, 1 * MS, 3 * MS},
      {"ch340", true, AdapterKind::Ch340, 0, 1 * MS, 3 * MS},
      {"cdc-acm", true, AdapterKind::CdcAcm, 0, 1 * MS, 4 * MS},
      {"cdc-acm:7", true, AdapterKind::CdcAcm, 0, 7 * MS, 7 * MS},
      {"ftdi:0", false},
      {"ftdi:256", false},
      {"ftdi:", false},
      {"ftdi:1x", false},
      {"ftdi:-1", false},
      {"cp210x:2", false},
      {"ch341", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto model = ParseAdapterModel(c.text);
    ASSERT_EQ(model.has_value(), c.valid) << c.text;
    if (!model) continue;
    EXPECT_EQ(model->kind, c.kind) << c.text;
    EXPECT_EQ(model->latencyUs, c.latencyUs) << c.text;
    EXPECT_EQ(model->holdMinUs, c.holdMinUs) << c.text;
    EXPECT_EQ(model->holdMaxUs, c.holdMaxUs) << c.text;
  }
  // The simulator's option takes the same words, and names the choices on a bad one.
  const char* good[] = {"qx4400-sim", "--adapter", "ftdi:4"};
  SimOptions options;
  std::string error;
  ASSERT_EQ(ParseSimOptions(3, good, options, error), SIM_OPTIONS_OK) << error;
  EXPECT_EQ(options.adapter.latencyUs, 4 * MS);
  const char* bad[] = {"qx4400-sim", "--adapter", "usb"};
  EXPECT_EQ(ParseSimOptions(3, bad, options, error), SIM_BAD_OPTION);
  EXPECT_NE(error.find("ftdi[:MS]"), std::string::npos) << error;
}

}  // namespace
