// Temporary: replaced by the protocol work.
#include "app/VelProgrammerDlg.h"
#include "protocol/FrameCodec.h"
#include "protocol/Messages.h"
size_t EncodeBinaryFrame(const LinkFrame&, uint8_t*) { return 0; }
size_t EncodePrefixedFrame(const LinkFrame&, uint8_t, uint8_t*) { return 0; }
int DecodeBinaryFrame(const uint8_t*, size_t, LinkFrame&) { return -1; }
size_t EncodeAsciiFrame(const LinkFrame&, char*) { return 0; }
int DecodeAsciiFrame(const uint8_t*, int, LinkFrame&, int*) { return -2; }
LinkFrame BuildSearch(uint8_t) { return {}; }
LinkFrame BuildProgramMode(uint8_t) { return {}; }
LinkFrame BuildAck(uint8_t, uint8_t) { return {}; }
LinkFrame BuildPageData(uint8_t, uint8_t, uint16_t, uint8_t, const uint8_t (&)[PAGE_DATA_BYTES]) { return {}; }
LinkFrame BuildStatusRequest(uint8_t) { return {}; }
LinkFrame BuildModeReply(uint8_t, const std::string&) { return {}; }
LinkFrame BuildPageRequest(uint8_t, uint16_t, uint8_t) { return {}; }
LinkFrame BuildModeRequest(uint8_t) { return {}; }
LinkFrame BuildStatusReport(uint8_t, const StatusReport&) { return {}; }
LinkFrame BuildIoReport(uint8_t, uint8_t) { return {}; }
bool ReadModeReply(const LinkFrame&, uint8_t&, std::string&) { return false; }
bool ReadPageRequest(const LinkFrame&, uint16_t&, uint8_t&) { return false; }
bool ReadModeRequest(const LinkFrame&) { return false; }
bool ReadStatusReport(const LinkFrame&, int, StatusReport&) { return false; }
bool ReadIoReport(const LinkFrame&, int, uint8_t&) { return false; }
bool ReadPageData(const LinkFrame&, PageData&) { return false; }
void CVelProgrammerDlg::SendFrame(LinkFrame&, bool) {}
int CVelProgrammerDlg::SendBinaryFrame(LinkFrame&) { return -19; }
int CVelProgrammerDlg::SendPrefixedFrame(LinkFrame&) { return -19; }
void CVelProgrammerDlg::OnBinaryByte(uint8_t) {}
int CVelProgrammerDlg::SendAsciiFrame(const LinkFrame&) { return -19; }
void CVelProgrammerDlg::OnAsciiByte(uint8_t) {}
