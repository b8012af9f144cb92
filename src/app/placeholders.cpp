// Temporary: replaced by the main-window work.
#include "app/VelProgrammerDlg.h"
bool CVelProgrammerDlg::OnInitDialog() { return true; }
bool CVelProgrammerDlg::DoDataExchange(bool) { return true; }
bool CVelProgrammerDlg::UpdateData(bool save) { return DoDataExchange(save); }
void CVelProgrammerDlg::OnBnClickedTarget() {}
void CVelProgrammerDlg::OnBnClickedAutoUpdate() {}
void CVelProgrammerDlg::OnEnKillfocusAddress() {}
bool CVelProgrammerDlg::OnSysCommand(unsigned, intptr_t) { return false; }
