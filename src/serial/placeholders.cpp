// Temporary: replaced by the serial-link work.
#include "app/VelProgrammerDlg.h"
struct CSerialPort::Impl {};
CSerialPort::CSerialPort() = default;
CSerialPort::~CSerialPort() = default;
int CSerialPort::Open(CSerialOwner*, std::string, int, char, int, int, uint32_t, int) { return -2; }
void CSerialPort::Close() {}
int CSerialPort::IsOpen() const { return 0; }
int CSerialPort::QueueBytes(const uint8_t*, int) { return -19; }
int CSerialPort::QueueString(const char*) { return -19; }
void CSerialPort::DeliverPending() {}
int CSerialPort::ListPorts(CComboBox&) { return 0; }
int CVelProgrammerDlg::RefreshPortList() { return 0; }
void CVelProgrammerDlg::OnPortSelChange() {}
int CVelProgrammerDlg::ConnectSelectedPort() { return -2; }
