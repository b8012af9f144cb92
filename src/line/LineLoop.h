// What the station engine needs from the loop that drives it: timers, the
// thread its sessions live on, a watch on a descriptor, the time, and lines
// to devices. Qt provides one for the programs; tests provide one on a
// virtual clock with fake lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "programming/RunSink.h"
#include "serial/ByteLink.h"
#include "serial/PortNames.h"

class LineLoop {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~LineLoop() = default;
  // Timers whose expiries call onTimer(id) on the loop.
  virtual std::unique_ptr<TimerHost> NewTimers(std::function<void(unsigned id)> onTimer) = 0;
  virtual UiThread& Ui() = 0;
  // Calls onReadable on the loop while fd has input and the watch is on.
  virtual void WatchReadable(int fd, std::function<void()> onReadable) = 0;
  virtual void EnableWatch(bool enable) = 0;
  virtual Clock::time_point Now() const = 0;
  // A line to one device: a serial port on the map by default.
  virtual std::unique_ptr<ByteLink> NewLink(const PortMap& map) = 0;
};
