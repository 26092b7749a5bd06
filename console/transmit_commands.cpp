// SPDX-License-Identifier: MIT
// Frame transmission and auto-send.
#include "auto_send.h"
#include "console_dialog.h"
#include "frame_text.h"

#include "QBE2650_CAN.h"
#include "resource.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace console {

std::int32_t ParseInterval(const std::string& text) {
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

int AutoSendPeriod(std::int32_t intervalMs) {
    return intervalMs > 0 ? intervalMs : kMinTimerPeriodMs;
}

} // namespace console

namespace {

// The log line of a send that the library did not report as sent.
std::string SendFailureLine(std::int32_t result, std::uint64_t failedCount, const LocalTime& t) {
    const char* what = nullptr;
    switch (result) {
    case CAN_FAILED:
        what = "Transmit Fail!!!";
        break;
    case CAN_SEND_PENDING:
        what = "Transmit Pending!!!";
        break;
    case CAN_SEND_FULL:
        what = "Transmit Buffer full!!!";
        break;
    default:
        what = "Can't send message!!!";
        break;
    }
    char line[96];
    std::snprintf(line, sizeof line, "%" PRIu64 " %02d:%02d:%02d:%03d ==> %s", failedCount, t.hour, t.minute,
                  t.second, t.millisecond, what);
    return line;
}

} // namespace

void CQBE2650_CAN_UtilityDlg::OnBnClickedSend() {
    SendFrame(false);
}

void CQBE2650_CAN_UtilityDlg::SendFrame(bool fromTimer) {
    CAN_MSG msg{};
    msg.ID = ParseHexText(m_editFrameId.GetWindowText(console::kIdFieldChars));
    // A combo box without a current item gives -1, which the 16-bit fields keep as 65535.
    msg.IDE = static_cast<std::uint16_t>(m_comboFrameIde.GetCurSel());
    msg.RTR = static_cast<std::uint16_t>(m_comboFrameRtr.GetCurSel());
    msg.DLC = static_cast<std::uint16_t>(m_comboFrameDlc.GetCurSel());
    for (int i = 0; i < 8; ++i)
        msg.Data[i] = static_cast<std::uint8_t>(ParseHexText(m_editData[i].GetWindowText(console::kDataFieldChars)) & 0xFF);

    msg.ID &= msg.IDE == 0 ? 0x7FFu : 0x1FFFFFFFu;
    char idText[16];
    std::snprintf(idText, sizeof idText, "%X", static_cast<unsigned>(msg.ID));
    // Writing the same text again would only cost a repaint.
    if (m_editFrameId.GetWindowText() != idText) m_editFrameId.SetWindowText(idText);

    const LocalTime time = CurrentLocalTime();
    const std::int32_t result = CAN_SetCANSendMessage(&msg);
    const console::Counter counter = result == CAN_OK ? console::Counter::Sent : console::Counter::FailedSend;
    auto makeLine = [&](std::uint64_t count) {
        return result == CAN_OK ? FormatFrameLine(FrameDirection::Sent, count, time, msg)
                                : SendFailureLine(result, count, time);
    };
    // A repaint of the log and counters takes a good part of a millisecond: at short
    // intervals the ticks' lines are shown once per screen frame, or the repaints would
    // hold back the timer.
    if (fromTimer)
        CountFrameBatched(counter, makeLine);
    else
        CountFrame(counter, makeLine);
}

void CQBE2650_CAN_UtilityDlg::OnBnClickedAutoSend() {
    fw::Button button(GetDlgItem(IDC_BUTTON_AUTO_SEND));
    if (m_autoSend == 1) {
        KillTimer(console::kAutoSendTimerId);
        button.SetWindowText("Auto Send");
        m_autoSend = 0;
        return;
    }
    const std::int32_t interval = console::ParseInterval(m_editInterval.GetWindowText());
    SetTimer(console::kAutoSendTimerId, console::AutoSendPeriod(interval));
    button.SetWindowText("Stop Send");
    m_autoSend = 1;
}

void CQBE2650_CAN_UtilityDlg::OnTimer(int id) {
    if (id == console::kAutoSendTimerId) SendFrame(true);
    fw::Dialog::OnTimer(id);
}
