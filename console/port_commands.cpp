// SPDX-License-Identifier: MIT
// Port commands: Open, Close and the window's destruction.
#include "console_dialog.h"

#include "QBE2650_CAN.h"
#include "receive_worker.h"

#include <chrono>
#include <cstdio>

namespace {

// The longest Close waits for the receive worker to end.
constexpr auto kWorkerEndWait = std::chrono::milliseconds(1000);

} // namespace

void CQBE2650_CAN_UtilityDlg::OnBnClickedOpen() {
    const int32_t port = m_comboPort.GetCurSel() == 1 ? CAN_PORT_2 : CAN_PORT_1;
    if (CAN_Connect(port) != CAN_OK) {
        MessageBox("Connect to CAN BUS device failed!!!");
        return;
    }
    SetStatusText("Connect to CAN BUS device success.");

    // The context is running before the thread exists: a Close at any time after this
    // point stops this worker.
    auto context = std::make_shared<console::ReceiveContext>(Traffic());
    m_worker = fw::WorkerThread::Start([context] { console::ReceiveThreadProc(context); });
    if (!m_worker) {
        m_receive.reset();
        SetStatusText("Create a new thread failed!!!");
        return;
    }
    m_receive = std::move(context);

    uint8_t version = 0;
    if (CAN_ReadFWVersion(&version) == CAN_OK) {
        char text[8];
        std::snprintf(text, sizeof text, "%d", static_cast<int>(version));
        m_editFirmware.SetWindowText(text);
    } else {
        m_editFirmware.SetWindowText("?");
    }
    EnableWhenOpen();
}

void CQBE2650_CAN_UtilityDlg::OnBnClickedClose() {
    DisableWhenClosed();
    // The port is released before the worker is told to stop: a frame the library hands
    // out in between is counted and logged like any other, and the disconnect wakes a
    // worker waiting in the library. A library that waits again on the closed port
    // keeps the worker there until the wait below runs out.
    CAN_Disconnect();
    if (m_worker && m_receive && m_receive->running.load()) {
        console::StopReceiving(*m_receive);
        SetStatusText("Wait for thread end.");
        // m_worker keeps the handle valid for the whole wait, whether the worker ends
        // during it or not. A worker still inside the library afterwards counts nothing
        // more and ends when the library returns.
        m_worker->WaitFor(kWorkerEndWait);
        console::EndReporting(*m_receive);
    }
    SetStatusText("Close.");
}
