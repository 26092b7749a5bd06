// SPDX-License-Identifier: MIT
// Bus configuration commands: bit rate, filter, stop transmit, clear FIFO, error code.
#include "console_dialog.h"
#include "frame_text.h"

#include "QBE2650_CAN.h"

#include <cstdint>
#include <cstdio>

namespace {

struct ErrorText {
    std::uint8_t code;
    const char* text;
};

// The controller's error codes and what the status line says for each.
constexpr ErrorText kErrorTexts[] = {
    {CAN_ERROR_NONE, "No error."},
    {CAN_ERROR_STUFF, "Stuff error!!!"},
    {CAN_ERROR_FORM, "Form error!!!"},
    {CAN_ERROR_ACK, "ACK error!!!"},
    {CAN_ERROR_BIT_RECESSIVE, "Bit Recessive error!!!"},
    {CAN_ERROR_BIT_DOMINANT, "Bit Dominant error!!!"},
    {CAN_ERROR_CRC, "CRC error!!!"},
    {CAN_ERROR_SOFTWARE, "Software set error!!!"},
    {CAN_ERROR_COMMAND, "command error!!!"},
};

// Searches the table in order; a code without an entry is shown in hexadecimal, so 0x2A gives
// "Undefined error!!! (0x2A)."
std::string ErrorCodeText(std::uint8_t code) {
    for (const ErrorText& entry : kErrorTexts)
        if (entry.code == code) return entry.text;
    char text[40];
    std::snprintf(text, sizeof text, "Undefined error!!! (0x%X).", static_cast<unsigned>(code));
    return text;
}

} // namespace

void CQBE2650_CAN_UtilityDlg::OnBnClickedSetSpeed() {
    const int code = m_comboSpeed.GetCurSel();
    // Made whatever the code, no item (-1) included: the library refuses what it does not
    // know, and the status line says nothing then.
    const std::int32_t result = CAN_SetCANSpeed(code);
    if (code < 0 || code >= CAN_BITRATE_CODES) {
        SetStatusText("");
        return;
    }
    SetStatusText(std::string("Set CAN baud rate (") + console::kSpeedLabels[code] +
                  (result == CAN_OK ? ") success." : ") failed!!!"));
}

void CQBE2650_CAN_UtilityDlg::OnBnClickedStopTransmit() {
    SetStatusText(CAN_SetCANStopTransmit() == CAN_OK ? "Stop Transmit success." : "Stop Transmit failed!!!");
}

void CQBE2650_CAN_UtilityDlg::OnBnClickedClearFifo() {
    SetStatusText(CAN_SetCANClearReceiveFIFO() == CAN_OK ? "Clear Receive FIFO success."
                                                         : "Clear Receive FIFO failed!!!");
}

void CQBE2650_CAN_UtilityDlg::OnBnClickedGetErrorCode() {
    std::uint8_t code = 0;
    // The code is shown only after a successful call; otherwise the initial 0 could be taken for a
    // real reading.
    if (CAN_GetCANErrorCode(&code) != CAN_OK) {
        SetStatusText("Get CAN ErrorCode failed!!!");
        return;
    }
    SetStatusText(ErrorCodeText(code));
}

// Gathers the filter group into one CAN_FILTER and sends it in a single call, so a change to one
// field sends the other five again as they stand.
void CQBE2650_CAN_UtilityDlg::OnBnClickedSetFilter() {
    // The ID and the mask go to the library as parsed, without masking to 11 or 29 bits;
    // the fields keep what was typed.
    CAN_FILTER filter{};
    // The combo positions are themselves the values sent: number 0 to 13, RTR 0 for Data and 1 for
    // Remote, IDE 0 for Standard and 1 for Extended, activation 0 for Disable and 1 for Enable.
    // Reordering the items in OnInitDialog would change what is sent.
    filter.Number = static_cast<std::uint16_t>(m_comboFilterNumber.GetCurSel());
    filter.ID = ParseHexText(m_editFilterId.GetWindowText(console::kIdFieldChars));
    filter.Mask = ParseHexText(m_editFilterMask.GetWindowText(console::kIdFieldChars));
    filter.RTR = static_cast<std::uint16_t>(m_comboFilterRtr.GetCurSel());
    filter.IDE = static_cast<std::uint16_t>(m_comboFilterIde.GetCurSel());
    filter.Activation = static_cast<std::uint16_t>(m_comboFilterActivation.GetCurSel());
    SetStatusText(CAN_SetCANFilter(&filter) == CAN_OK ? "Set CAN filter success."
                                                      : "Set CAN filter failed!!!");
}
