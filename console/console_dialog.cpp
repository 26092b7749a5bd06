// SPDX-License-Identifier: MIT
#include "console_dialog.h"

#include "QBE2650_CAN.h"
#include "resources.h"

#include <QThread>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <sched.h>
#include <string>
#include <vector>

namespace {

using Handler = void (CQBE2650_CAN_UtilityDlg::*)();

struct CommandEntry {
    int id;
    Handler handler;
};

// Command map: button number to handler.
constexpr CommandEntry kCommandMap[] = {
    {IDC_BUTTON_OPEN, &CQBE2650_CAN_UtilityDlg::OnBnClickedOpen},
    {IDC_BUTTON_CLOSE, &CQBE2650_CAN_UtilityDlg::OnBnClickedClose},
    {IDC_BUTTON_SET_SPEED, &CQBE2650_CAN_UtilityDlg::OnBnClickedSetSpeed},
    {IDC_BUTTON_STOP_TRANSMIT, &CQBE2650_CAN_UtilityDlg::OnBnClickedStopTransmit},
    {IDC_BUTTON_CLEAR_FIFO, &CQBE2650_CAN_UtilityDlg::OnBnClickedClearFifo},
    {IDC_BUTTON_GET_ERROR_CODE, &CQBE2650_CAN_UtilityDlg::OnBnClickedGetErrorCode},
    {IDC_BUTTON_SET_FILTER, &CQBE2650_CAN_UtilityDlg::OnBnClickedSetFilter},
    {IDC_BUTTON_SEND, &CQBE2650_CAN_UtilityDlg::OnBnClickedSend},
    {IDC_BUTTON_AUTO_SEND, &CQBE2650_CAN_UtilityDlg::OnBnClickedAutoSend},
    {IDC_BUTTON_CLEAR, &CQBE2650_CAN_UtilityDlg::OnBnClickedClear},
};

// The port commands that only work on an open port.
constexpr int kOpenOnlyButtons[] = {
    IDC_BUTTON_CLOSE,          IDC_BUTTON_SET_SPEED,  IDC_BUTTON_STOP_TRANSMIT, IDC_BUTTON_CLEAR_FIFO,
    IDC_BUTTON_GET_ERROR_CODE, IDC_BUTTON_SET_FILTER, IDC_BUTTON_SEND,          IDC_BUTTON_AUTO_SEND,
};

// One screen frame: the most often changes from another thread are shown.
constexpr int kDisplayBatchMs = 16;

std::string CounterText(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    return text;
}

const fw::DialogTemplate& ConsoleTemplate() {
    static const fw::DialogTemplate* tmpl = res::FindDialogTemplate(CQBE2650_CAN_UtilityDlg::IDD);
    return *tmpl;
}

} // namespace

const char* const console::kSpeedLabels[16] = {
    "12.5  kbps", "16    kbps", "20    kbps", "25    kbps", "31.25 kbps", "40    kbps",
    "50    kbps", "62.5  kbps", "80    kbps", "100   kbps", "125   kbps", "200   kbps",
    "250   kbps", "400   kbps", "500   kbps", "1     Mbps",
};

CQBE2650_CAN_UtilityDlg::CQBE2650_CAN_UtilityDlg(QWidget* parent)
    : fw::Dialog(ConsoleTemplate(), parent), traffic_(std::make_shared<console::TrafficLog>()) {
    throttle_.setSingleShot(true);
    connect(&throttle_, &QTimer::timeout, this, [this] {
        if (!refreshPending_) return;
        refreshPending_ = false;
        ShowTraffic(false);
        throttle_.start(kDisplayBatchMs);
    });
    // Changes made by another thread are posted to the UI thread; changes made on the
    // UI thread are shown by the call that made them.
    traffic_->SetChangeListener([this] {
        if (!OnUiThread())
            // By name: the queued call is built and freed inside Qt, so no object of
            // ours crosses threads outside the log's lock.
            QMetaObject::invokeMethod(this, "OnTrafficChangedElsewhere", Qt::QueuedConnection);
    });
}

CQBE2650_CAN_UtilityDlg::~CQBE2650_CAN_UtilityDlg() {
    traffic_->SetChangeListener(nullptr);
    DestroyWindow();
}

bool CQBE2650_CAN_UtilityDlg::OnUiThread() const {
    return QThread::currentThread() == thread();
}

void CQBE2650_CAN_UtilityDlg::DoDataExchange() {
    BindControl(IDC_COMBO_PORT, m_comboPort);
    BindControl(IDC_COMBO_SPEED, m_comboSpeed);
    BindControl(IDC_COMBO_FILTER_NUMBER, m_comboFilterNumber);
    BindControl(IDC_COMBO_FILTER_RTR, m_comboFilterRtr);
    BindControl(IDC_COMBO_FILTER_IDE, m_comboFilterIde);
    BindControl(IDC_COMBO_FILTER_ACTIVATION, m_comboFilterActivation);
    BindControl(IDC_EDIT_FILTER_ID, m_editFilterId);
    BindControl(IDC_EDIT_FILTER_MASK, m_editFilterMask);
    BindControl(IDC_EDIT_FRAME_ID, m_editFrameId);
    BindControl(IDC_COMBO_FRAME_IDE, m_comboFrameIde);
    BindControl(IDC_COMBO_FRAME_RTR, m_comboFrameRtr);
    BindControl(IDC_COMBO_FRAME_DLC, m_comboFrameDlc);
    for (int i = 0; i < 8; ++i)
        BindControl(IDC_EDIT_DATA0 + i, m_editData[i]);
    BindControl(IDC_EDIT_INTERVAL, m_editInterval);
    BindControl(IDC_LIST_LOG, m_listLog);
    BindControl(IDC_EDIT_STATUS, m_editStatus);
    BindControl(IDC_EDIT_SENT_COUNT, m_editSentCount);
    BindControl(IDC_EDIT_FAILED_COUNT, m_editFailedCount);
    BindControl(IDC_EDIT_RECEIVED_COUNT, m_editReceivedCount);
    BindControl(IDC_EDIT_FW_VERSION, m_editFirmware);
}

namespace {

// Empties a combo box, inserts the items at positions 0, 1, ... and selects one.
void FillComboBox(fw::ComboBox& combo, const std::vector<std::string>& items, int selected) {
    combo.ResetContent();
    for (size_t i = 0; i < items.size(); ++i)
        combo.InsertString(static_cast<int>(i), items[i]);
    combo.SetCurSel(selected);
}

// "0" to "last".
std::vector<std::string> NumberItems(int last) {
    std::vector<std::string> items;
    for (int i = 0; i <= last; ++i)
        items.push_back(std::to_string(i));
    return items;
}

} // namespace

bool CQBE2650_CAN_UtilityDlg::OnInitDialog() {
    fw::Dialog::OnInitDialog();
    InitWindowChrome();

    FillComboBox(m_comboPort, {"QBE2650 CAN1 or QBE2650-S CAN1", "QBE2650 CAN2"}, 0);
    FillComboBox(m_comboSpeed, {std::begin(console::kSpeedLabels), std::end(console::kSpeedLabels)}, 12);
    FillComboBox(m_comboFrameIde, {"Standard (11bit ID)", "Extended (29bit ID)"}, 0);
    FillComboBox(m_comboFrameRtr, {"Data", "Remote"}, 0);
    FillComboBox(m_comboFrameDlc, NumberItems(8), 8);

    m_editFrameId.SetWindowText("7FF");
    static const char* const kDataDefaults[8] = {"19", "20", "3A", "4B", "5C", "6D", "7E", "8F"};
    for (int i = 0; i < 8; ++i)
        m_editData[i].SetWindowText(kDataDefaults[i]);

    FillComboBox(m_comboFilterNumber, NumberItems(13), 0);
    FillComboBox(m_comboFilterRtr, {"Data", "Remote"}, 0);
    FillComboBox(m_comboFilterIde, {"Standard", "Extended"}, 1);
    FillComboBox(m_comboFilterActivation, {"Disable", "Enable"}, 1);

    m_editFilterId.SetWindowText("00000000");
    m_editFilterMask.SetWindowText("00000000");
    m_editInterval.SetWindowText("1000");

    traffic_->ResetCounters();
    ShowTraffic(true);

    int32_t major = 0;
    int32_t minor = 0;
    CAN_Get_DLL_Version(&major, &minor);
    char line[64];
    std::snprintf(line, sizeof line, "DLL ver %d.%d", static_cast<int>(major), static_cast<int>(minor));
    AppendLogLine(line);
    if (major != console::kLibraryMajor || minor != console::kLibraryMinor) MessageBox("Version of QBE2650_CAN.dll must be " QBE_LIBRARY_VERSION_SHORT "!!!");

    DisableWhenClosed();
    return true;
}

void CQBE2650_CAN_UtilityDlg::OnCommand(int id) {
    for (const CommandEntry& entry : kCommandMap) {
        if (entry.id == id) {
            (this->*entry.handler)();
            return;
        }
    }
    fw::Dialog::OnCommand(id);
}

void CQBE2650_CAN_UtilityDlg::OnDestroy() {
    fw::Dialog::OnDestroy();
    OnBnClickedClose();
}

void CQBE2650_CAN_UtilityDlg::SetStatusText(const std::string& text) {
    m_editStatus.SetWindowText(text);
}

void CQBE2650_CAN_UtilityDlg::AppendLogLine(const std::string& line) {
    traffic_->AppendLine(line);
    if (OnUiThread()) ShowTraffic(false);
}

void CQBE2650_CAN_UtilityDlg::DisableWhenClosed() {
    for (int id : kOpenOnlyButtons)
        fw::Button(GetDlgItem(id)).EnableWindow(false);
    fw::Button(GetDlgItem(IDC_BUTTON_OPEN)).EnableWindow(true);
}

void CQBE2650_CAN_UtilityDlg::EnableWhenOpen() {
    for (int id : kOpenOnlyButtons)
        fw::Button(GetDlgItem(id)).EnableWindow(true);
    fw::Button(GetDlgItem(IDC_BUTTON_OPEN)).EnableWindow(false);
}

void CQBE2650_CAN_UtilityDlg::OnBnClickedClear() {
    traffic_->Clear();
    ShowTraffic(true);
    SetStatusText("");
}

void CQBE2650_CAN_UtilityDlg::OnTrafficChangedElsewhere() {
    if (throttle_.isActive()) {
        refreshPending_ = true;
        return;
    }
    ShowTraffic(false);
    throttle_.start(kDisplayBatchMs);
}

// The tick shows the batch right after its send, so that the repaint runs in the time
// up to the next tick; a throttle of one screen frame would fire just when a tick of a
// short interval is due and hold it back. While ticks come, the throttle is held off
// (it shows the last batch once they stop).
// Before the repaint (about half a millisecond) the tick gives up the processor once:
// the send has just woken the receivers on this machine (another console on the
// virtual bus), and one the scheduler queued behind this thread would otherwise take
// the frame only after the paint.
void CQBE2650_CAN_UtilityDlg::OnTrafficChangedByTick() {
    if (std::chrono::steady_clock::now() - lastShown_ >= std::chrono::milliseconds(kDisplayBatchMs)) {
        refreshPending_ = false;
        ::sched_yield();
        ShowTraffic(false);
        UpdateWindow();
    } else {
        refreshPending_ = true;
    }
    throttle_.start(2 * kDisplayBatchMs);
}

void CQBE2650_CAN_UtilityDlg::ShowTraffic(bool forceCounters) {
    if (!m_listLog.IsBound()) return;
    lastShown_ = std::chrono::steady_clock::now();
    const console::TrafficSnapshot snapshot = traffic_->TakeSnapshot();

    fw::Edit* const fields[3] = {&m_editSentCount, &m_editFailedCount, &m_editReceivedCount};
    for (std::size_t i = 0; i < 3; ++i) {
        if (forceCounters || snapshot.counters[i] != shownCounters_[i]) {
            fields[i]->SetWindowText(CounterText(snapshot.counters[i]));
            shownCounters_[i] = snapshot.counters[i];
        }
    }

    // Row i shows the line numbered firstSequence + i. The rows are rewritten in place,
    // never removed and inserted, so that a batch of new lines costs no new layout of
    // the list; a row that already shows its line is left alone.
    const int rows = static_cast<int>(snapshot.lines.size());
    const bool sameStart = snapshot.firstSequence == shownFirst_;
    for (int i = 0; i < rows; ++i) {
        if (i >= m_listLog.GetCount())
            m_listLog.InsertString(-1, snapshot.lines[i]);
        else if (!sameStart || snapshot.firstSequence + i >= shownNext_)
            m_listLog.SetText(i, snapshot.lines[i]);
    }
    while (m_listLog.GetCount() > rows)
        m_listLog.DeleteString(m_listLog.GetCount() - 1);
    shownFirst_ = snapshot.firstSequence;
    shownNext_ = snapshot.nextSequence;
}
