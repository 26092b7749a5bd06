// Bus configuration commands: bit rate, filter, stop transmit, clear FIFO, error code.
#include "console_dialog.h"

void CQBE2650_CAN_UtilityDlg::OnBnClickedSetSpeed() {
    // Setting the bit rate is not built yet.
}

void CQBE2650_CAN_UtilityDlg::OnBnClickedStopTransmit() {
    // Stop Transmit is not built yet.
}

void CQBE2650_CAN_UtilityDlg::OnBnClickedClearFifo() {
    // Clearing the receive FIFO is not built yet.
}

void CQBE2650_CAN_UtilityDlg::OnBnClickedGetErrorCode() {
    // Reading the error code is not built yet.
}

void CQBE2650_CAN_UtilityDlg::OnBnClickedSetFilter() {
    // Setting a filter is not built yet.
}
