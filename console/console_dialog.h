// SPDX-License-Identifier: MIT
// The console: the program's one dialog, built from template 102.
#pragma once

#include "QBE2650_CAN.h"
#include "auto_sender.h"
#include "controls.h"
#include "dialog.h"
#include "icon.h"
#include "qbe_version.h"
#include "receive_worker.h"
#include "resource.h"
#include "traffic_log.h"
#include "traffic_view.h"
#include "worker_thread.h"

#include <QIcon>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace console {
// Labels of the bit-rate list, one for each of the library's codes; the index is the
// bit-rate code. Ten characters each.
extern const char* const kSpeedLabels[CAN_BITRATE_CODES];

// How many characters of a field the commands read: identifier and mask fields, and
// data byte fields. Only the last eight characters read count as digits.
inline constexpr int kIdFieldChars = 63;
inline constexpr int kDataFieldChars = 15;

// The device library version the console is built for; another one is warned about.
inline constexpr int kLibraryMajor = QBE_LIBRARY_VERSION_MAJOR;
inline constexpr int kLibraryMinor = QBE_LIBRARY_VERSION_MINOR;
} // namespace console

class CQBE2650_CAN_UtilityDlg : public fw::Dialog {
    Q_OBJECT

  public:
    enum { IDD = IDD_QBE2650_CAN_UTILITY_DIALOG };

    explicit CQBE2650_CAN_UtilityDlg(QWidget* parent = nullptr);
    ~CQBE2650_CAN_UtilityDlg() override;

    // Reporting channels shared by every command.
    // Replaces the text of the status line (UI thread).
    void SetStatusText(const std::string& text);
    // Adds a line at the bottom of the traffic log, keeping the last 12. Any thread: on
    // the UI thread it is shown at once, from another thread with the next display batch.
    void AppendLogLine(const std::string& line);
    // Increments a counter and appends the line makeLine(newValue) as one change. Any
    // thread, shown like AppendLogLine. Returns the new counter value.
    template <typename MakeLine> std::uint64_t CountFrame(console::Counter counter, MakeLine&& makeLine) {
        return view_.Count(counter, std::forward<MakeLine>(makeLine));
    }
    // The shared log and counters; a worker may keep it alive past the console.
    const std::shared_ptr<console::TrafficLog>& Traffic() const { return view_.Log(); }

    // The two enable sets that follow the port state.
    void DisableWhenClosed();
    void EnableWhenOpen();

    // Button handlers, wired through the command map.
    void OnBnClickedOpen();
    void OnBnClickedClose();
    void OnBnClickedSetSpeed();
    void OnBnClickedStopTransmit();
    void OnBnClickedClearFifo();
    void OnBnClickedGetErrorCode();
    void OnBnClickedSetFilter();
    void OnBnClickedSend();
    void OnBnClickedAutoSend();
    void OnBnClickedClear();

    // Window chrome: the About command (system-command number 0x0010) and the icon of
    // the minimised window.
    void OnSysCommand(unsigned id, long param);
    QIcon OnQueryDragIcon() const;

  protected:
    void DoDataExchange() override;
    bool OnInitDialog() override;
    void OnCommand(int id) override;
    void OnDestroy() override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    // The window icon, the context menu's About entry and F1.
    void InitWindowChrome();
    // Send's frame from the fields, and the identifier written back as sent.
    CAN_MSG ReadFrameFields() const;
    void WriteBackFrameId(const CAN_MSG& msg);
    // While Auto Send runs: a frame field changed; the log and counters were shown.
    void OnFrameFieldEdited();
    void OnTrafficShown();

  public:
    // Control objects, bound in this order.
    fw::ComboBox m_comboPort;             // 1000
    fw::ComboBox m_comboSpeed;            // 1003
    fw::ComboBox m_comboFilterNumber;     // 1008
    fw::ComboBox m_comboFilterRtr;        // 1009
    fw::ComboBox m_comboFilterIde;        // 1010
    fw::ComboBox m_comboFilterActivation; // 1011
    fw::Edit m_editFilterId;              // 1012
    fw::Edit m_editFilterMask;            // 1014
    fw::Edit m_editFrameId;               // 1017
    fw::ComboBox m_comboFrameIde;         // 1018
    fw::ComboBox m_comboFrameRtr;         // 1019
    fw::ComboBox m_comboFrameDlc;         // 1020
    std::array<fw::Edit, 8> m_editData;   // 1021 to 1028
    fw::Edit m_editInterval;              // 1030
    fw::ListBox m_listLog;                // 1033
    fw::Edit m_editStatus;                // 1032
    fw::Edit m_editSentCount;             // 1013
    fw::Edit m_editFailedCount;           // 1015
    fw::Edit m_editReceivedCount;         // 1034
    fw::Edit m_editFirmware;              // 1036

    // Port state, used by the port commands: the last receive worker started and what
    // it shares with the UI thread (its own running flag among it).
    std::shared_ptr<fw::WorkerThread> m_worker;
    std::shared_ptr<console::ReceiveContext> m_receive;
    // Auto-send state, used by the transmit commands: the flag, the frame the timing
    // thread sends and the thread.
    int m_autoSend = 0;
    std::shared_ptr<console::AutoSendFrame> m_autoSendFrame = std::make_shared<console::AutoSendFrame>();
    console::AutoSender m_autoSender;
    // The program icon (icon 128), loaded with the console.
    QIcon m_hIcon = res::LoadIcon(IDR_MAINFRAME);

  private:
    // The log rows and the counter fields, and when they are repainted.
    console::TrafficView view_{this, {m_listLog, m_editSentCount, m_editFailedCount, m_editReceivedCount}};
};
