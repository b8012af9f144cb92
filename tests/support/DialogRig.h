// The dialog core on a pseudo-terminal port, driven in virtual time: the test
// plays the device by feeding reply bytes straight into the receive path and
// reads back every frame the dialog queued on the port.
#pragma once

#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "FakeView.h"
#include "app/VelProgrammerDlg.h"
#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"

// A frame the host queued, split into its parts.
struct SentFrame {
  std::vector<uint8_t> raw;
  bool prefixed = false;
  bool ascii = false;
  std::vector<uint8_t> content;  // unescaped binary content: header, payload, checksum

  uint8_t type() const { return content.size() > 2 ? content[2] : 0; }
  uint8_t command() const { return content.size() > 5 ? content[5] : 0; }
  uint16_t page() const {
    return content.size() > 7 ? static_cast<uint16_t>(content[6] | content[7] << 8) : 0;
  }
  bool IsSearch() const { return prefixed && type() == TYPE_PROGRAM && command() == CMD_SEARCH; }
  bool IsProgramMode() const {
    return prefixed && type() == TYPE_PROGRAM && command() == CMD_PROGRAM_MODE;
  }
  bool IsAck() const { return !prefixed && !ascii && type() == TYPE_ACK; }
  bool IsPage() const { return !prefixed && type() == TYPE_PROGRAM && command() == CMD_PAGE_DATA; }
  // The 64 data bytes of a page answer.
  std::vector<uint8_t> data() const {
    return content.size() >= 9 + 64 ? std::vector<uint8_t>(content.begin() + 9, content.begin() + 73)
                                    : std::vector<uint8_t>{};
  }
};

inline SentFrame SplitSentFrame(const uint8_t* bytes, int count) {
  SentFrame f;
  f.raw.assign(bytes, bytes + count);
  size_t i = 0;
  if (count > 1 && bytes[0] == ':' && bytes[1] == ':') {
    f.ascii = true;
    return f;
  }
  if (count > 0 && bytes[0] == ':') {
    f.prefixed = true;
    i = PREFIX_HEADER_SIZE;
  }
  bool escape = false;
  for (++i; i < static_cast<size_t>(count) && bytes[i] != FRAME_END; ++i) {
    if (bytes[i] == FRAME_ESCAPE) {
      escape = true;
      continue;
    }
    f.content.push_back(escape ? bytes[i] ^ 0x20 : bytes[i]);
    escape = false;
  }
  return f;
}

class DialogRig {
 public:
  FakeView view;
  VirtualTimers timers;
  ManualUiThread ui;
  std::unique_ptr<CVelProgrammerDlg> dlg;
  std::vector<SentFrame> sent;

  // Lists COM1 (a pseudo-terminal) through a private ports folder and
  // chooses it, as a user would.
  DialogRig() {
    char path[128];
    int slave = -1;
    if (openpty(&m_master, &slave, path, nullptr, nullptr) == 0) ::close(slave);
    char dirTemplate[] = "/tmp/qx4400-rig-XXXXXX";
    m_dir = mkdtemp(dirTemplate);
    std::filesystem::create_symlink(path, m_dir + "/COM1");
    setenv("QX4400_PORTS_DIR", m_dir.c_str(), 1);

    dlg = std::make_unique<CVelProgrammerDlg>(view, timers, ui);
    timers.onFire = [this](unsigned id) { dlg->OnTimer(id); };
    dlg->m_port.SetQueueMonitor([this](const uint8_t* b, int n) { sent.push_back(SplitSentFrame(b, n)); });
    dlg->OnInitDialog();
    view.ComboSetCurSel(0);
    dlg->OnPortSelChange();
  }

  ~DialogRig() {
    dlg.reset();
    ::close(m_master);
    std::filesystem::remove_all(m_dir);
    unsetenv("QX4400_PORTS_DIR");
  }

  // The device's binary reply, byte by byte into the receive path.
  void Reply(const LinkFrame& frame) {
    uint8_t bytes[MAX_BINARY_FRAME];
    const size_t n = EncodeBinaryFrame(frame, bytes);
    Feed(bytes, n);
  }
  void ReplyAscii(const LinkFrame& frame) {
    char text[MAX_ASCII_FRAME];
    const size_t n = EncodeAsciiFrame(frame, text);
    Feed(reinterpret_cast<const uint8_t*>(text), n);
  }
  void Feed(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) dlg->OnSerialRxChar(bytes[i]);
  }

  int Count(bool (SentFrame::*is)() const) const {
    int n = 0;
    for (const auto& f : sent) n += (f.*is)() ? 1 : 0;
    return n;
  }
  const SentFrame& Last() const { return sent.back(); }

  // Waits (really) until the port's monitoring thread has ended.
  bool PortClosed() const {
    for (int i = 0; i < 400 && dlg->m_port.IsOpen(); ++i) usleep(5000);
    return dlg->m_port.IsOpen() == 0;
  }

  // Lines of the log pane after start-up.
  std::string LogSinceStart() const { return view.log.substr(m_startLog); }
  void MarkLog() { m_startLog = view.log.size(); }

 private:
  int m_master = -1;
  std::string m_dir;
  size_t m_startLog = 0;
};
