// The Linux layer under CSerialPort: exclusive opening of a terminal device,
// its line settings and the purge. Functions return 0 or an errno value
// unless they say otherwise.
#pragma once

#include <termios.h>

#include <functional>
#include <string>

// 0 when path leads to a character device of the tty class: its
// <sysfsRoot>/dev/char/MAJ:MIN/subsystem names "tty", or it is the slave side
// of a pseudo-terminal (which sysfs does not list). Else ENOTTY, or the errno
// of stat. Nothing is opened, so a link to a watchdog or a disk is never
// touched. A null sysfsRoot means $QX4400_SYSFS_ROOT, else /sys.
int CheckTerminalNode(const char* path, const char* sysfsRoot = nullptr);

// Why CheckTerminalNode refuses path, in words ("a regular file", "a
// character device of class mem, not a terminal"); "" when it does not.
std::string TerminalNodeProblem(const std::string& path, const char* sysfsRoot = nullptr);

// Opens a terminal for exclusive use: only a character device of the tty
// class (CheckTerminalNode); read-write, not as controlling terminal,
// non-blocking, close-on-exec; refused unless it is a terminal; then flock
// (holds against root too) and TIOCEXCL (keeps out programs that take no
// lock). Returns the descriptor, or -1 with errno set and, when `failedStep`
// is given, the name of the step that failed ("tty class", "open", "isatty",
// "flock", "TIOCEXCL"). Uses only system calls, so a forked child may call it.
int OpenDevice(const char* path, const char** failedStep = nullptr);

// The step OpenDevice names when CheckTerminalNode refused the path.
inline constexpr const char* kStepTerminalNode = "tty class";

// Asks the driver to pass received bytes on at once (ASYNC_LOW_LATENCY; an
// FTDI adapter then holds them 1 ms instead of its 16 ms timer). True when
// this call set the flag; false when it was set already, or the driver has
// no such setting (pseudo-terminals) or refused it.
bool RequestLowLatency(int fd);

// Clears the flag again that RequestLowLatency set, leaving the others.
void RestoreLatency(int fd);

// Gives up the exclusive flag (a pseudo-terminal keeps it after the last
// close) and closes.
void CloseDevice(int fd);

// Discards everything received but not read and everything not yet sent.
int PurgeDevice(int fd);

// Baud rate, parity letter (N, E, O, M, S), data bits and stop bits.
struct LineSettings {
  int baud;
  char parity;
  int dataBits;
  int stopBits;
};

// The line every QX4400 speaks; the port opens it and the doctor tries it.
inline constexpr LineSettings kLoaderLine{115200, 'N', 8, 1};

// "baud=115200 parity=N data=8 stop=1".
std::string ModeText(const LineSettings& line);

// Raw line settings for `line` on top of `state`: no echo, no editing, no
// flow control, CLOCAL | CREAD. EINVAL for a value the line cannot take.
int BuildLineSettings(const LineSettings& line, termios& state);

// Sets the line and reads it back; EINVAL when the device did not take
// every setting that BuildLineSettings chose.
int ApplyLineSettings(int fd, const termios& state);

// True when path names a device node (a link to one counts).
bool DeviceExists(const std::string& path);

// True when path is the slave side of a pseudo-terminal (a simulated device),
// not a line to real hardware.
bool IsPseudoTerminal(const std::string& path);

// Bytes written to the device that it has not yet sent: 0 or errno.
using OutputQueueProbe = std::function<int(int fd, int& queued)>;
int OutputQueued(int fd, int& queued);

// Waits until the device has sent what was written to it, but no longer than
// `bytes` take at `speed` (a termios speed constant; ten bits a byte) and a
// millisecond more. 0, or errno when the device failed.
int WaitForOutput(int fd, size_t bytes, speed_t speed,
                  const OutputQueueProbe& probe = OutputQueued);
