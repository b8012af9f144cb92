// The main dialog: owns every piece of the loader's state and is driven by
// control notifications, timers and received bytes. It reaches its window
// only through DialogView and its timers only through TimerHost.
#pragma once

#include <array>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/Controls.h"
#include "app/DialogView.h"
#include "protocol/LinkFrame.h"
#include "serial/SerialPort.h"

// Result of ConnectSelectedPort when no port is selected: the command that
// called it ends at once.
inline constexpr int CONNECT_NO_SELECTION = -22;

class CVelProgrammerDlg : public CSerialOwner {
 public:
  CVelProgrammerDlg(DialogView& view, TimerHost& timers, UiThread& ui);
  ~CVelProgrammerDlg() override;
  CVelProgrammerDlg(const CVelProgrammerDlg&) = delete;
  CVelProgrammerDlg& operator=(const CVelProgrammerDlg&) = delete;

  // --- Main window (src/app) ---
  bool OnInitDialog();
  bool DoDataExchange(bool saveAndValidate);
  bool UpdateData(bool saveAndValidate);
  void AppendLog(std::string text);
  void OnBnClickedTarget();
  void OnBnClickedAutoUpdate();
  void OnEnKillfocusAddress();
  // True when the command was the About item (the box has been shown);
  // false: the front end passes the command on.
  bool OnSysCommand(unsigned id, intptr_t param);
  int OnSerialError(uint32_t wParam, int32_t lParam);
  void MessageBox(const std::string& text, MsgIcon icon);

  // --- Ports (src/serial) ---
  int RefreshPortList();
  void OnPortSelChange();
  int ConnectSelectedPort();

  // --- Firmware images (src/firmware) ---
  int LoadHexImage(int r);
  int LoadHexText(int r, std::string_view text);
  int CheckImageIdentity(int r);
  void OnDeviceIdentity();

  // --- Link protocol (src/protocol) ---
  void SendFrame(LinkFrame& frame, bool prefixed);
  int SendBinaryFrame(LinkFrame& frame);
  int SendPrefixedFrame(LinkFrame& frame);
  void OnBinaryByte(uint8_t byte);
  int SendAsciiFrame(const LinkFrame& frame);
  void OnAsciiByte(uint8_t byte);

  // --- Programming and status (src/programming) ---
  void OnBnClickedStart();
  void OnBnClickedStatus();
  void OnTimer(unsigned id);
  int OnSerialRxChar(uint8_t byte);
  void OnDeviceReply();
  void SendSearch();
  void SendProgramMode();
  void SendAck();
  void SendPage();
  void SendStatusRequest();
  void OnAsciiFrame();

  // --- CSerialOwner ---
  void RingDoorbell(CSerialPort& port) override;
  void OnSerialMessage(uint32_t message, uint32_t wParam, int32_t lParam) override;
  void ShowPortError(const std::string& text, const std::string& caption) override;

  // --- Data model, in declaration order ---
  std::string m_strPortName;
  uint16_t m_wPage = 0;
  CComboBox m_comboPort;
  int32_t m_nTarget = 0;
  int32_t m_bAutoUpdate = 1;
  int32_t m_nStage = 0;
  int32_t m_nAddress = 1;
  std::string m_strStatus;
  int32_t m_nImageLength = 0;
  uint8_t m_bDeviceValid = 0;
  int32_t m_bAsciiMode = 0;
  int32_t m_nTries = 0;
  uint8_t* m_pImage = nullptr;
  uint16_t m_wPageSize = 0;
  uint8_t m_nAux = 0;
  uint8_t m_txBuffer[512] = {};
  uint8_t m_rxBuffer[512] = {};
  uint16_t m_nRxCount = 0;
  LinkFrame m_rxFrame = {};
  CSerialPort m_port;
  int m_hIcon = 0;  // icon resource number; the front end draws it
  uint8_t m_nHalf = 0;
  CEdit m_editLog;
  uint8_t m_bStatusDetail = 0;

  // Our additions.
  // Length that the last load of each slot computed (index slot - 135).
  std::array<int32_t, 4> m_nSlotLength = {};
  // Data bytes of the last good ASCII frame.
  int m_nRxDataCount = 0;
  // Text of the About item that the front end offers (string 101); empty: no item.
  std::string m_strAboutItem;

  DialogView& View() { return m_view; }
  TimerHost& Timers() { return m_timers; }

  // Length of the image m_pImage points at, as its slot's last load computed.
  int32_t SelectedImageLength() const;

 private:
  std::shared_ptr<int> m_alive = std::make_shared<int>(0);
  void StopRunTimers();
  void EndRun(RunOutcome outcome, const std::string& text);
  void FailRun(const char* logText);

  DialogView& m_view;
  TimerHost& m_timers;
  UiThread& m_ui;
};
