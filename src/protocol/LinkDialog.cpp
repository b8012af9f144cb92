// The dialog's link operations: bind the codecs to its buffers and its port.
#include <algorithm>

#include "app/VelProgrammerDlg.h"
#include "programming/Timers.h"
#include "protocol/FrameCodec.h"

static_assert(PREFIX_HEADER_SIZE + MAX_BINARY_FRAME <= sizeof(CVelProgrammerDlg::m_txBuffer));
static_assert(MAX_ASCII_FRAME + 1 <= sizeof(CVelProgrammerDlg::m_txBuffer));  // text and NUL

void CVelProgrammerDlg::SendFrame(LinkFrame& frame, bool prefixed) {
  const int result = prefixed ? SendPrefixedFrame(frame) : SendBinaryFrame(frame);
  if (result != 0) {
    // Searching on would repeat the failure every tick; the other timers
    // end their own stages.
    Timers().KillTimer(TIMER_SEARCH);
    MessageBox("Invalid product selected!", MsgIcon::Error);
  }
}

int CVelProgrammerDlg::SendBinaryFrame(LinkFrame& frame) {
  const size_t n = EncodeBinaryFrame(frame, m_txBuffer);
  return m_port.QueueBytes(m_txBuffer, static_cast<int>(n));
}

int CVelProgrammerDlg::SendPrefixedFrame(LinkFrame& frame) {
  frame.aux = 0;
  const size_t n = EncodePrefixedFrame(frame, static_cast<uint8_t>(m_nAddress), m_txBuffer);
  return m_port.QueueBytes(m_txBuffer, static_cast<int>(n));
}

void CVelProgrammerDlg::OnBinaryByte(uint8_t byte) {
  if (byte == FRAME_START) m_nRxCount = 0;
  if (m_nRxCount >= sizeof(m_rxBuffer)) return;  // full: wait for the next start byte
  m_rxBuffer[m_nRxCount++] = byte;
  if (byte != FRAME_END) return;
  // The count is kept: a second end byte takes the same frame again.
  if (DecodeBinaryFrame(m_rxBuffer, m_nRxCount, m_rxFrame) >= 0 && m_rxFrame.type == TYPE_PROGRAM)
    OnDeviceReply();
}

int CVelProgrammerDlg::SendAsciiFrame(const LinkFrame& frame) {
  char* text = reinterpret_cast<char*>(m_txBuffer);
  text[EncodeAsciiFrame(frame, text)] = '\0';
  return m_port.QueueString(text);
}

void CVelProgrammerDlg::OnAsciiByte(uint8_t byte) {
  if (byte == ':') m_nRxCount = 0;
  if (m_nRxCount >= sizeof(m_rxBuffer)) return;  // full: wait for the next ':'
  m_rxBuffer[m_nRxCount++] = byte;
  if (byte != ';') return;
  // The checksum pair sits in front of the ';'. A bad text stays in the
  // buffer, so nothing is taken until the next ':'.
  int pairs = 0;
  if (DecodeAsciiFrame(m_rxBuffer, m_nRxCount - 3, m_rxFrame, &pairs) != FRAME_OK) return;
  m_nRxCount = 0;
  m_nRxDataCount = std::max(pairs - 3, 0);  // a text without a full header carries no data
  OnAsciiFrame();
}
