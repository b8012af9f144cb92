// One serial port with its monitoring thread. Every received byte reaches the
// owner as its own synchronous notification on the owner's UI thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CComboBox;

inline constexpr uint32_t WM_USER = 0x0400;
inline constexpr uint32_t WM_SERIAL_BREAK = WM_USER + 1;
inline constexpr uint32_t WM_SERIAL_CTS = WM_USER + 2;
inline constexpr uint32_t WM_SERIAL_ERROR = WM_USER + 4;
inline constexpr uint32_t WM_SERIAL_RING = WM_USER + 5;
inline constexpr uint32_t WM_SERIAL_RXCHAR = WM_USER + 7;
inline constexpr uint32_t WM_SERIAL_RXFLAG = WM_USER + 8;

// Line-event bits of the enabled mask.
inline constexpr uint32_t EV_RXCHAR = 0x0001;
inline constexpr uint32_t EV_RXFLAG = 0x0002;
inline constexpr uint32_t EV_CTS = 0x0008;
inline constexpr uint32_t EV_BREAK = 0x0040;
inline constexpr uint32_t EV_ERR = 0x0080;
inline constexpr uint32_t EV_RING = 0x0100;

inline constexpr int SERIAL_OPEN_FAILED = -2;
inline constexpr int SERIAL_NO_THREAD = -17;
inline constexpr int SERIAL_NEVER_OPENED = -19;

class CSerialPort;

// The object that receives a port's notifications (the main dialog).
class CSerialOwner {
 public:
  virtual ~CSerialOwner() = default;
  // Any thread: ask the UI thread to call port.DeliverPending() soon. Rings
  // carry no data; a stale ring finds nothing to deliver.
  virtual void RingDoorbell(CSerialPort& port) = 0;
  // UI thread: one notification (message, wParam, lParam).
  virtual void OnSerialMessage(uint32_t message, uint32_t wParam, int32_t lParam) = 0;
  // UI thread, from Open: a modal warning box.
  virtual void ShowPortError(const std::string& text, const std::string& caption) = 0;
};

class CSerialPort {
 public:
  CSerialPort();
  virtual ~CSerialPort();
  CSerialPort(const CSerialPort&) = delete;
  CSerialPort& operator=(const CSerialPort&) = delete;

  // 0, -2 (cannot be opened) or -17 (no monitoring thread).
  int Open(CSerialOwner* owner, std::string portName, int baud, char parity, int dataBits,
           int stopBits, uint32_t eventMask, int sendBufferSize);
  // Asks the monitoring thread to stop; returns at once.
  void Close();
  // 1 while the monitoring thread runs.
  int IsOpen() const;
  // 0, or -19 before any Open.
  int QueueBytes(const uint8_t* bytes, int count);
  int QueueString(const char* text);

  // UI thread: hand the notification that the monitoring thread is waiting
  // on (if any) to the owner, then release the thread.
  void DeliverPending();

  // Adds "COM%d" for every port 1..256 that can be opened now, in ascending
  // order; returns the number added.
  static int ListPorts(CComboBox& combo);

  // The last mode text formatted by Open.
  const std::string& ModeText() const { return m_szMode; }

 private:
  struct Impl;
  Impl* m_impl = nullptr;
  std::string m_szMode;
};
