// Temporary: replaced by the programming-sequence work.
#include "app/VelProgrammerDlg.h"
void CVelProgrammerDlg::OnBnClickedStart() {}
void CVelProgrammerDlg::OnBnClickedStatus() {}
void CVelProgrammerDlg::OnTimer(unsigned) {}
int CVelProgrammerDlg::OnSerialRxChar(uint8_t) { return 0; }
void CVelProgrammerDlg::OnDeviceReply() {}
void CVelProgrammerDlg::SendSearch() {}
void CVelProgrammerDlg::SendProgramMode() {}
void CVelProgrammerDlg::SendAck() {}
void CVelProgrammerDlg::SendPage() {}
void CVelProgrammerDlg::SendStatusRequest() {}
void CVelProgrammerDlg::OnAsciiFrame() {}
