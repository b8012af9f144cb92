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

#include "FakeProc.h"
#include "FakeView.h"
#include "SentFrame.h"
#include "app/VelProgrammerDlg.h"
#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"
#include "serial/SerialPort.h"

class DialogRig {
 public:
  FakeView view;
  VirtualTimers timers;
  ManualUiThread ui;
  std::unique_ptr<CVelProgrammerDlg> dlg;
  std::vector<SentFrame> sent;

  // Lists COM1 (a pseudo-terminal) through a private ports folder and
  // chooses it, as a user would. `firmware` stands in for the built-in images.
  explicit DialogRig(const FirmwareSet* firmware = nullptr) {
    char path[128];
    int slave = -1;
    if (openpty(&m_master, &slave, path, nullptr, nullptr) == 0) ::close(slave);
    char dirTemplate[] = "/tmp/qx4400-rig-XXXXXX";
    m_dir = mkdtemp(dirTemplate);
    std::filesystem::create_symlink(path, m_dir + "/COM1");
    setenv("QX4400_PORTS_DIR", m_dir.c_str(), 1);
    // The test plays the device; the loader sees the simulator at the other end.
    m_proc.AddMaster(4242, "qx4400-sim", path);
    setenv("QX4400_PROC_ROOT", m_proc.Root().c_str(), 1);

    DialogSetup setup;
    setup.ports = CurrentPortMap();
    setup.firmware = firmware;
    auto port = std::make_unique<CSerialPort>(setup.ports);
    port->SetQueueMonitor(
        [this](const uint8_t* b, int n) { sent.push_back(SplitSentFrame(b, n)); });
    setup.link = std::move(port);
    dlg = std::make_unique<CVelProgrammerDlg>(view, timers, ui, std::move(setup));
    dlg->Session().AddListener(view);  // as the window listens beside its dialog
    timers.onFire = [this](unsigned id) { dlg->OnTimer(id); };
    dlg->OnInitDialog();
    view.ComboSetCurSel(0);
    dlg->OnPortSelChange();
  }

  ~DialogRig() {
    dlg.reset();
    ::close(m_master);
    std::filesystem::remove_all(m_dir);
    unsetenv("QX4400_PORTS_DIR");
    unsetenv("QX4400_PROC_ROOT");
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
    for (size_t i = 0; i < n; ++i) dlg->Session().OnBytes(bytes + i, 1);
  }

  int Count(bool (SentFrame::*is)() const) const {
    int n = 0;
    for (const auto& f : sent) n += (f.*is)() ? 1 : 0;
    return n;
  }
  const SentFrame& Last() const { return sent.back(); }

  // Waits (really) until the port's monitoring thread has ended.
  bool PortClosed() const {
    for (int i = 0; i < 400 && dlg->Link().IsOpen(); ++i) usleep(5000);
    return dlg->Link().IsOpen() == 0;
  }

  // Lines of the log pane after start-up.
  std::string LogSinceStart() const { return view.log.substr(m_startLog); }
  void MarkLog() { m_startLog = view.log.size(); }

 private:
  int m_master = -1;
  std::string m_dir;
  FakeProc m_proc;
  size_t m_startLog = 0;
};
