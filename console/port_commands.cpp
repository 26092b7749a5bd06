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
    // The worker is told to stop before the port is released: the disconnect wakes it
    // from the library, and it then finds its flag lowered instead of waiting in the
    // library once more (which a library may do on a closed port).
    const bool stopWorker = m_worker && m_receive && m_receive->running.load();
    if (stopWorker) console::StopReceiving(*m_receive);
    CAN_Disconnect();
    if (stopWorker) {
        SetStatusText("Wait for thread end.");
        // m_worker keeps the handle valid for the whole wait, whether the worker ends
        // during it or not. A worker still inside the library afterwards counts nothing
        // more and ends when the library returns.
        m_worker->WaitFor(kWorkerEndWait);
    }
    SetStatusText("Close.");
}
