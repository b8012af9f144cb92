// A USB serial adapter between the simulated device's line and the host. On
// a real line the adapter, not the loader, sets the pace of each exchange:
// the device's bytes reach the host only when the adapter sends a packet, and
// the host's bytes reach the device only with the next USB frame.
//
// What each model holds, from the chips' datasheets and application notes
// and from published round-trip measurements (typical figures, not limits):
// - FTDI (FT232R/FT232H and kin): the receive buffer goes to the host when
//   the latency timer expires (16 ms by default, 1 to 255 ms; FTDI AN232B-04)
//   or when a packet's payload is full: 64-byte packets less 2 status bytes
//   = 62 bytes. The timer runs on its own, so a short reply waits for the
//   next tick.
// - CP210x (Silicon Labs): a short reply goes out after the line has been
//   quiet for about 1 to 3 ms, or when a 64-byte packet is full.
// - CH340 (WCH): about 1 to 3 ms as well, with 32-byte packets.
// - CDC-ACM devices (a microcontroller's own USB): their firmware's flush
//   time, typically 1 to 4 ms, with 64-byte packets.
// USB full speed runs in 1 ms frames: the host takes a packet at the first
// frame boundary after the adapter has it ready, and a write of the host's
// goes out in the next frame.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

enum class AdapterKind { None, Ftdi, Cp210x, Ch340, CdcAcm };

struct AdapterModel {
  AdapterKind kind = AdapterKind::None;
  std::string name = "none";
  // FTDI: the latency timer. Others: how long the line must be quiet before
  // a short packet goes, drawn per packet in [holdMinUs, holdMaxUs].
  int64_t latencyUs = 0;
  int64_t holdMinUs = 0;
  int64_t holdMaxUs = 0;
  size_t packetBytes = 0;  // payload of one packet to the host
};

inline constexpr int64_t USB_FRAME_US = 1000;

// "none", "ftdi", "ftdi:MS" (1 to 255), "cp210x", "ch340", "cdc-acm",
// "cdc-acm:MS" (1 to 100); none for anything else.
std::optional<AdapterModel> ParseAdapterModel(const std::string& text);

class SimAdapter {
 public:
  // startUs: the adapter's first USB frame (and the FTDI timer's first tick).
  SimAdapter(const AdapterModel& model, uint64_t seed, int64_t startUs);

  bool Passes() const { return m_model.kind == AdapterKind::None; }
  bool Empty() const;

  // The device's bytes, all of them fully on the wire at arrivedUs.
  void FromDevice(std::span<const uint8_t> bytes, int64_t arrivedUs);
  // What the host may read at nowUs, oldest first; Taken(n) when n of them
  // were handed over.
  std::span<const uint8_t> ToHost(int64_t nowUs);
  void Taken(size_t count);

  // The host's bytes, written at writtenUs.
  void FromHost(std::span<const uint8_t> bytes, int64_t writtenUs);
  // Host bytes that have reached the device by nowUs, with the time they
  // arrived (the frame they went in); empty when none.
  struct Delivery {
    std::vector<uint8_t> bytes;
    int64_t arrivedUs = 0;
  };
  std::optional<Delivery> ToDevice(int64_t nowUs);

  // The next time something is released either way (INT64_MAX: nothing waits).
  int64_t NextUs() const;

 private:
  struct Packet {
    std::vector<uint8_t> bytes;
    int64_t releaseUs = 0;
    int64_t holdUs = 0;  // drawn when the packet opened
  };
  int64_t FrameAtOrAfter(int64_t us) const;
  int64_t FrameAfter(int64_t us) const;
  int64_t TickAfter(int64_t us) const;
  void Release(int64_t nowUs);

  AdapterModel m_model;
  std::mt19937_64 m_random;
  int64_t m_startUs;
  std::deque<Packet> m_packets;  // the last one may still fill
  bool m_lastOpen = false;
  std::vector<uint8_t> m_released;  // sent to the host, not yet read
  std::deque<Delivery> m_toDevice;
};
