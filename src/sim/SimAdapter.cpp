#include "sim/SimAdapter.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

struct ModelEntry {
  const char* name;
  AdapterKind kind;
  int64_t latencyUs;  // default; FTDI and CDC-ACM take ":MS"
  int64_t holdMinUs;
  int64_t holdMaxUs;
  size_t packetBytes;
  int maxMs;  // 0: no ":MS"
};

// Typical figures (see SimAdapter.h for where they come from).
constexpr ModelEntry kModels[] = {
    {"none", AdapterKind::None, 0, 0, 0, 0, 0},
    {"ftdi", AdapterKind::Ftdi, 16'000, 0, 0, 62, 255},
    {"cp210x", AdapterKind::Cp210x, 0, 1'000, 3'000, 64, 0},
    {"ch340", AdapterKind::Ch340, 0, 1'000, 3'000, 32, 0},
    {"cdc-acm", AdapterKind::CdcAcm, 0, 1'000, 4'000, 64, 100},
};

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

std::optional<AdapterModel> ParseAdapterModel(const std::string& text) {
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  for (const ModelEntry& entry : kModels) {
    if (name != entry.name) continue;
    AdapterModel model{entry.kind,      entry.name,      entry.latencyUs,
                       entry.holdMinUs, entry.holdMaxUs, entry.packetBytes};
    if (colon == std::string::npos) return model;
    const std::string digits = text.substr(colon + 1);
    if (entry.maxMs == 0 || digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    const int ms = std::atoi(digits.c_str());
    if (ms < 1 || ms > entry.maxMs) return std::nullopt;
    model.name = text;
    if (entry.kind == AdapterKind::Ftdi) {
      model.latencyUs = int64_t{ms} * 1000;
    } else {
      model.holdMinUs = model.holdMaxUs = int64_t{ms} * 1000;
    }
    return model;
  }
  return std::nullopt;
}

SimAdapter::SimAdapter(const AdapterModel& model, uint64_t seed, int64_t startUs)
    : m_model(model), m_random(seed), m_startUs(startUs) {}

bool SimAdapter::Empty() const {
  return m_packets.empty() && m_released.empty() && m_toDevice.empty();
}

int64_t SimAdapter::FrameAfter(int64_t us) const {
  return m_startUs + (FloorDiv(us - m_startUs, USB_FRAME_US) + 1) * USB_FRAME_US;
}

int64_t SimAdapter::FrameAtOrAfter(int64_t us) const { return FrameAfter(us - 1); }

int64_t SimAdapter::TickAfter(int64_t us) const {
  return m_startUs + (FloorDiv(us - m_startUs, m_model.latencyUs) + 1) * m_model.latencyUs;
}

void SimAdapter::FromDevice(std::span<const uint8_t> bytes, int64_t arrivedUs) {
  const bool ftdi = m_model.kind == AdapterKind::Ftdi;
  for (const uint8_t byte : bytes) {
    Packet* open = m_lastOpen ? &m_packets.back() : nullptr;
    // A packet whose timer has run out has gone to the host's side already.
    if (open != nullptr && arrivedUs >= open->releaseUs) open = nullptr;
    if (open == nullptr) {
      Packet packet;
      if (ftdi) {
        packet.releaseUs = TickAfter(arrivedUs);
      } else {
        std::uniform_int_distribution<int64_t> hold(m_model.holdMinUs, m_model.holdMaxUs);
        packet.holdUs = hold(m_random);
      }
      m_packets.push_back(std::move(packet));
      open = &m_packets.back();
      m_lastOpen = true;
    }
    open->bytes.push_back(byte);
    // Hold models: the line must be quiet for the hold after the last byte.
    // The frame rounding comes when the packet is released (see Release).
    if (!ftdi) open->releaseUs = arrivedUs + open->holdUs;
    if (open->bytes.size() >= m_model.packetBytes) {
      // A full packet goes with the next frame, the FTDI timer's tick if sooner.
      open->releaseUs =
          ftdi ? std::min(open->releaseUs, FrameAfter(arrivedUs)) : FrameAfter(arrivedUs);
      m_lastOpen = false;
    }
  }
}

void SimAdapter::Release(int64_t nowUs) {
  while (!m_packets.empty()) {
    Packet& front = m_packets.front();
    if (FrameAtOrAfter(front.releaseUs) > nowUs) return;
    m_released.insert(m_released.end(), front.bytes.begin(), front.bytes.end());
    m_packets.pop_front();
    if (m_packets.empty()) m_lastOpen = false;
  }
}

std::span<const uint8_t> SimAdapter::ToHost(int64_t nowUs) {
  Release(nowUs);
  return m_released;
}

void SimAdapter::Taken(size_t count) {
  m_released.erase(m_released.begin(), m_released.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                count, m_released.size())));
}

void SimAdapter::FromHost(std::span<const uint8_t> bytes, int64_t writtenUs) {
  if (bytes.empty()) return;
  const int64_t arrivedUs = FrameAfter(writtenUs);
  if (!m_toDevice.empty() && m_toDevice.back().arrivedUs == arrivedUs) {
    m_toDevice.back().bytes.insert(m_toDevice.back().bytes.end(), bytes.begin(), bytes.end());
    return;
  }
  m_toDevice.push_back({std::vector<uint8_t>(bytes.begin(), bytes.end()), arrivedUs});
}

std::optional<SimAdapter::Delivery> SimAdapter::ToDevice(int64_t nowUs) {
  if (m_toDevice.empty() || m_toDevice.front().arrivedUs > nowUs) return std::nullopt;
  Delivery delivery = std::move(m_toDevice.front());
  m_toDevice.pop_front();
  return delivery;
}

int64_t SimAdapter::NextUs() const {
  int64_t next = INT64_MAX;
  if (!m_released.empty()) return m_startUs;  // a time gone by: at once
  if (!m_packets.empty()) next = FrameAtOrAfter(m_packets.front().releaseUs);
  if (!m_toDevice.empty()) next = std::min(next, m_toDevice.front().arrivedUs);
  return next;
}
