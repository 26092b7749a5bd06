// Frame transmission and auto-send.
#include "console_dialog.h"

void CQBE2650_CAN_UtilityDlg::OnBnClickedSend() {
    // Sending a frame is not built yet.
}

void CQBE2650_CAN_UtilityDlg::OnBnClickedAutoSend() {
    // Auto-send is not built yet.
}

void CQBE2650_CAN_UtilityDlg::OnTimer(int id) {
    // The auto-send tick is not built yet.
    fw::Dialog::OnTimer(id);
}
