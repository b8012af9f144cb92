// A line to one device as a run's owner sees it: open by name, queue one
// frame at a time, receive bytes in order. The serial port implements it;
// tests drive a run through a link of their own, without a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_SERIAL_BREAK = WM_USER + 1;
inline constexpr uint32_t WM_SERIAL_CTS = WM_USER + 2;
inline constexpr uint32_t WM_SERIAL_ERROR = WM_USER + 4;
inline constexpr uint32_t WM_SERIAL_RING = WM_USER + 5;
inline constexpr uint32_t WM_SERIAL_RXCHAR = WM_USER + 7;
inline constexpr uint32_t WM_SERIAL_RXFLAG = WM_USER + 8;

// wParam of the WM_SERIAL_ERROR sent when the device failed.
inline constexpr uint32_t SERIAL_DEVICE_FAILED = 0xFFFFFFFF;

inline constexpr int SERIAL_OPEN_FAILED = -2;
inline constexpr int SERIAL_NO_THREAD = -17;
inline constexpr int SERIAL_NEVER_OPENED = -19;

// A result that crosses layers: the code, the errno behind it (0 when none)
// and a text that says what happened, so no caller works the cause out again.
struct LinkResult {
  int code = 0;
  int error = 0;
  std::string text;
  bool Ok() const { return code == 0; }
};

class ByteLink;

// The object that receives a link's notifications (the dialog front).
class CSerialOwner {
 public:
  virtual ~CSerialOwner() = default;
  // Any thread: ask the UI thread to call link.DeliverPending() soon. Rings
  // carry no data; a stale ring finds nothing to deliver. A ring must not
  // reach a link that has been destroyed.
  virtual void RingDoorbell(ByteLink& link) = 0;
  // UI thread: one notification (message, wParam, lParam).
  virtual void OnSerialMessage(uint32_t message, uint32_t wParam, int32_t lParam) = 0;
  // UI thread: received bytes in arrival order, in the chunks the line gave
  // them. By default each byte is its own WM_SERIAL_RXCHAR.
  virtual void OnSerialBytes(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) OnSerialMessage(WM_SERIAL_RXCHAR, bytes[i], 1);
  }
  // UI thread, from Open: a modal warning box with the error icon.
  virtual void ShowPortError(const std::string& text, const std::string& caption) = 0;
};

class ByteLink {
 public:
  virtual ~ByteLink() = default;
  // Opens a port by name (COMn or a device path) at the loader's line
  // settings, 115200 8N1; notifications go to owner.
  virtual LinkResult OpenLine(CSerialOwner* owner, const std::string& name) = 0;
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
  // UI thread: hands a waiting notification to the owner (see RingDoorbell).
  virtual void DeliverPending() = 0;
  // Turnarounds: milliseconds from the last byte read of a device's message to
  // the start of the write that answers it, since the last reset (the newest
  // few thousand). A line that cannot tell has none.
  virtual void ResetTurnarounds() {}
  virtual std::vector<float> Turnarounds() { return {}; }
};
