// Port commands: Open, Close and the window's destruction.
#include "console_dialog.h"

#include "QBE2650_CAN.h"

void CQBE2650_CAN_UtilityDlg::OnBnClickedOpen() {
    // Opening a port is not built yet.
}

void CQBE2650_CAN_UtilityDlg::OnBnClickedClose() {
    // Only the release of the port is built so far; stopping the receive worker and the
    // status texts are not built yet.
    CAN_Disconnect();
}
