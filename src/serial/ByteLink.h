// A line to one device as a run's owner sees it: open by name, queue one
// frame at a time, receive bytes in order. The serial port implements it;
// tests drive a run through a link of their own, without a terminal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr int SERIAL_OPEN_FAILED = -2;
inline constexpr int SERIAL_NO_THREAD = -17;
inline constexpr int SERIAL_NEVER_OPENED = -19;

// The caption of the box that shows LinkResult::warning.
inline constexpr const char* kLineWarningCaption = "Application Error";

// A result that crosses layers: the code, the errno behind it (0 when none)
// and a text that says what happened, so no caller works the cause out again.
struct LinkResult {
  int code = 0;
  int error = 0;
  std::string text;
  // The step that failed, "" when none did: "name" (it maps to no device),
  // a step of the opening ("tty class", "open", "isatty", "flock",
  // "TIOCEXCL"), "thread", or a step of the configuration ("GetCommState()",
  // ...). A failed configuration step leaves the line open (code 0) with
  // `warning` set.
  std::string step;
  // For the user, in a box captioned kLineWarningCaption with the error icon;
  // "" when every configuration step went through.
  std::string warning;
  bool Ok() const { return code == 0; }
};

class ByteLink;

// What a link tells its owner.
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  // Any thread: ask the UI thread to call link.DeliverPending() soon. Rings
  // carry no data; a stale ring finds nothing to deliver. A ring must not
  // reach a link that has been destroyed.
  virtual void RingDoorbell(ByteLink& link) = 0;
  // UI thread: received bytes in arrival order, in the chunks read() gave.
  virtual void OnBytes(const uint8_t* bytes, size_t count) = 0;
  // UI thread: the device is gone (hang-up, EIO...); error is the errno (0
  // when none). The line has stopped.
  virtual void OnLineLost(int error) = 0;
};

class ByteLink {
 public:
  virtual ~ByteLink() = default;
  // Opens a port by name (COMn or a device path) at the loader's line
  // settings, 115200 8N1; what the line brings goes to observer.
  virtual LinkResult OpenLine(LineObserver* observer, const std::string& name) = 0;
  // Stops the line; returns at once.
  virtual void Close() = 0;
  // 1 while the line runs.
  virtual int IsOpen() const = 0;
  // True from a Close until the line has stopped: a command that comes
  // meanwhile must open it anew, not queue into a line that is going away.
  virtual bool Closing() const { return false; }
  // Queues one frame in place of any frame not yet taken; the line lets the
  // frame before it drain, purges, then writes. 0, or SERIAL_NEVER_OPENED.
  virtual int QueueBytes(const uint8_t* bytes, int count) = 0;
  // 1 while the line runs and has not yet written the frame queued last.
  virtual int SendQueued() = 0;
  // UI thread: waits, at most `limit`, until the frame queued last is
  // written (received bytes are handed over meanwhile); false on the limit.
  virtual bool WaitSent(std::chrono::milliseconds /*limit*/) { return SendQueued() == 0; }
  // UI thread: hands what waits to the observer (see RingDoorbell).
  virtual void DeliverPending() = 0;
  // Turnarounds: milliseconds from the last byte read of a device's message to
  // the start of the write that answers it, since the last reset (the newest
  // few thousand). A line that cannot tell has none.
  virtual void ResetTurnarounds() {}
  virtual std::vector<float> Turnarounds() { return {}; }
};
