// SPDX-License-Identifier: MIT
// Frame transmission and auto-send.
#include "auto_sender.h"
#include "console_dialog.h"
#include "frame_text.h"

#include "QBE2650_CAN.h"
#include "resource.h"

#include <cstdio>
#include <cstdlib>

// The frame the Message group describes, as Send builds it before the write-back: the
// identifier masked to 11 bits for IDE 0, else to 29 bits.
CAN_MSG CQBE2650_CAN_UtilityDlg::ReadFrameFields() const {
    CAN_MSG msg{};
    msg.ID = ParseHexText(m_editFrameId.GetWindowText(console::kIdFieldChars));
    // A combo box without a current item gives -1, which the 16-bit fields keep as 65535.
    msg.IDE = static_cast<std::uint16_t>(m_comboFrameIde.GetCurSel());
    msg.RTR = static_cast<std::uint16_t>(m_comboFrameRtr.GetCurSel());
    msg.DLC = static_cast<std::uint16_t>(m_comboFrameDlc.GetCurSel());
    for (int i = 0; i < 8; ++i)
        msg.Data[i] = static_cast<std::uint8_t>(
            ParseHexText(m_editData[i].GetWindowText(console::kDataFieldChars)) & 0xFF);
    msg.ID &= msg.IDE == 0 ? 0x7FFu : 0x1FFFFFFFu;
    return msg;
}

// Shows the identifier as sent, upper-case hexadecimal without leading zeros.
void CQBE2650_CAN_UtilityDlg::WriteBackFrameId(const CAN_MSG& msg) {
    char idText[16];
    std::snprintf(idText, sizeof idText, "%X", static_cast<unsigned>(msg.ID));
    // Writing the same text again would only cost a repaint.
    if (m_editFrameId.GetWindowText() != idText) m_editFrameId.SetWindowText(idText);
}

void CQBE2650_CAN_UtilityDlg::OnBnClickedSend() {
    const CAN_MSG msg = ReadFrameFields();
    WriteBackFrameId(msg);
    console::SendAndCount(msg, *Traffic());
    view_.Changed();
}

// Auto Send sends from a timing thread (auto_sender.h). The fields are read here, on
// the UI thread, whenever one of them changes while it runs, so every tick sends them
// as they stand at its time; the identifier is written back once the tick that sent
// it is shown (with the display batch of its log line), if no edit came since.
void CQBE2650_CAN_UtilityDlg::OnBnClickedAutoSend() {
    fw::Button button(GetDlgItem(IDC_BUTTON_AUTO_SEND));
    if (m_autoSend == 1) {
        m_autoSender.Stop();
        button.SetWindowText("Auto Send");
        m_autoSend = 0;
        return;
    }
    const std::int32_t interval = console::ParseInterval(m_editInterval.GetWindowText());
    m_autoSendFrame->Set(ReadFrameFields());
    // As with a window timer, whether the sender started is not looked at: the caption
    // and the flag change all the same (the flag says what the user asked for; the
    // sender says what runs).
    m_autoSender.Start(console::AutoSendPeriod(interval), m_autoSendFrame, Traffic());
    button.SetWindowText("Stop Send");
    m_autoSend = 1;
}

void CQBE2650_CAN_UtilityDlg::OnFrameFieldEdited() {
    if (m_autoSend == 1) m_autoSendFrame->Set(ReadFrameFields());
}

void CQBE2650_CAN_UtilityDlg::OnTrafficShown() {
    if (m_autoSend != 1) return;
    std::uint64_t version = 0;
    const CAN_MSG msg = m_autoSendFrame->Get(version);
    if (m_autoSendFrame->SentVersion() == version) WriteBackFrameId(msg);
}
