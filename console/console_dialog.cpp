// SPDX-License-Identifier: MIT
#include "console_dialog.h"

#include "QBE2650_CAN.h"
#include "resources.h"

#include <QComboBox>
#include <QLineEdit>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Handler = void (CQBE2650_CAN_UtilityDlg::*)();

// Ties a button number to a pointer to member function. OnCommand walks the table from the top and
// runs the first match, so an id listed twice would only ever reach its first handler.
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

const fw::DialogTemplate& ConsoleTemplate() {
    // A function-local static, so the lookup runs once, on the first call. This is a free function
    // because the constructor needs the template for its base class, before any member of the
    // dialog exists.
    static const fw::DialogTemplate* tmpl = res::FindDialogTemplate(CQBE2650_CAN_UtilityDlg::IDD);
    return *tmpl;
}

} // namespace

// The bit-rate list's own texts; the index is the library's bit-rate code.
const char* const console::kSpeedLabels[CAN_BITRATE_CODES] = {
    "12.5  kbps", "16    kbps", "20    kbps", "25    kbps", "31.25 kbps", "40    kbps",
    "50    kbps", "62.5  kbps", "80    kbps", "100   kbps", "125   kbps", "200   kbps",
    "250   kbps", "400   kbps", "500   kbps", "1     Mbps",
};

CQBE2650_CAN_UtilityDlg::CQBE2650_CAN_UtilityDlg(QWidget* parent) : fw::Dialog(ConsoleTemplate(), parent) {
    connect(&view_, &console::TrafficView::Shown, this, &CQBE2650_CAN_UtilityDlg::OnTrafficShown);
}

CQBE2650_CAN_UtilityDlg::~CQBE2650_CAN_UtilityDlg() {
    // Called here rather than left to the base destructor: the members are still alive, and
    // virtual calls still reach this class's overrides, OnDestroy among them.
    DestroyWindow();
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
    // Relies on the eight data fields having consecutive numbers from IDC_EDIT_DATA0, in byte
    // order: i = 3 binds the field of data byte 3.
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
    // The selection comes last because the index refers to the items just inserted.
    combo.SetCurSel(selected);
}

// "0" to "last".
std::vector<std::string> NumberItems(int last) {
    std::vector<std::string> items;
    // The bound is inclusive: NumberItems(8) yields nine items, "0" to "8", so an item's index
    // equals the number it shows.
    for (int i = 0; i <= last; ++i)
        items.push_back(std::to_string(i));
    return items;
}

} // namespace

// Sets every default before the edit signals are connected, so filling the frame fields does not
// call OnFrameFieldEdited. The buttons end in the closed-port state.
bool CQBE2650_CAN_UtilityDlg::OnInitDialog() {
    fw::Dialog::OnInitDialog();
    InitWindowChrome();

    // Open tests for index 1 to pick the second port and takes the first for anything else, so the
    // order of these two items matters.
    FillComboBox(m_comboPort, {"QBE2650 CAN1 or QBE2650-S CAN1", "QBE2650 CAN2"}, 0);
    // Index 12 is the 250 kbps label. This only preselects it; the rate reaches the library when
    // OnBnClickedSetSpeed passes the selected index as the code.
    FillComboBox(m_comboSpeed, {std::begin(console::kSpeedLabels), std::end(console::kSpeedLabels)}, 12);
    FillComboBox(m_comboFrameIde, {"Standard (11bit ID)", "Extended (29bit ID)"}, 0);
    FillComboBox(m_comboFrameRtr, {"Data", "Remote"}, 0);
    FillComboBox(m_comboFrameDlc, NumberItems(8), 8);

    m_editFrameId.SetWindowText("7FF");
    static const char* const kDataDefaults[8] = {"19", "20", "3A", "4B", "5C", "6D", "7E", "8F"};
    for (int i = 0; i < 8; ++i)
        m_editData[i].SetWindowText(kDataDefaults[i]);

    // The filter command copies the indexes of these four lists straight into CAN_FILTER, so item
    // order is part of the meaning: "Remote", "Extended" and "Enable" are each sent as 1.
    FillComboBox(m_comboFilterNumber, NumberItems(CAN_FILTER_SLOTS - 1), 0);
    FillComboBox(m_comboFilterRtr, {"Data", "Remote"}, 0);
    FillComboBox(m_comboFilterIde, {"Standard", "Extended"}, 1);
    FillComboBox(m_comboFilterActivation, {"Disable", "Enable"}, 1);

    m_editFilterId.SetWindowText("00000000");
    m_editFilterMask.SetWindowText("00000000");
    m_editInterval.SetWindowText("1000");

    Traffic()->ResetCounters();
    view_.Show(true);

    // Start at zero because the call's result is not looked at: if the library writes nothing, the
    // log line reads "DLL ver 0.0".
    int32_t major = 0;
    int32_t minor = 0;
    CAN_Get_DLL_Version(&major, &minor);
    char line[64];
    std::snprintf(line, sizeof line, "DLL ver %d.%d", static_cast<int>(major), static_cast<int>(minor));
    AppendLogLine(line);
    // A mismatch in either number only warns; the set-up carries on below.
    if (major != console::kLibraryMajor || minor != console::kLibraryMinor) MessageBox("Version of QBE2650_CAN.dll must be " QBE_LIBRARY_VERSION_SHORT "!!!");

    // Auto Send's frame follows every edit of the Message group.
    auto edited = [this] { OnFrameFieldEdited(); };
    // Passing this as the context object ends the connection with the dialog, so the lambda's
    // captured pointer is not used after it is gone.
    connect(qobject_cast<QLineEdit*>(m_editFrameId.widget()), &QLineEdit::textChanged, this, edited);
    for (fw::Edit& data : m_editData)
        connect(qobject_cast<QLineEdit*>(data.widget()), &QLineEdit::textChanged, this, edited);
    for (fw::ComboBox* combo : {&m_comboFrameIde, &m_comboFrameRtr, &m_comboFrameDlc})
        connect(qobject_cast<QComboBox*>(combo->widget()), &QComboBox::currentIndexChanged, this, edited);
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
    // Only ids missing from the map get here; a mapped command is not passed on to the base class.
    fw::Dialog::OnCommand(id);
}

void CQBE2650_CAN_UtilityDlg::OnDestroy() {
    fw::Dialog::OnDestroy();
    // Auto Send ends with the window.
    m_autoSender.Stop();
    // Runs even if no port was ever opened: without a running worker, Close skips the wait. With
    // one, it can hold up the window's end for up to a second.
    OnBnClickedClose();
}

void CQBE2650_CAN_UtilityDlg::SetStatusText(const std::string& text) {
    m_editStatus.SetWindowText(text);
}

void CQBE2650_CAN_UtilityDlg::AppendLogLine(const std::string& line) {
    // The line is stored before the view is told, so a repaint prompted by Changed already finds
    // it.
    Traffic()->AppendLine(line);
    view_.Changed();
}

// Used at start-up and as the first step of Close. Repeating it does no harm, since it sets fixed
// states rather than toggling. The Clear button is in neither set and stays usable throughout.
void CQBE2650_CAN_UtilityDlg::DisableWhenClosed() {
    for (int id : kOpenOnlyButtons)
        fw::Button(GetDlgItem(id)).EnableWindow(false);
    fw::Button(GetDlgItem(IDC_BUTTON_OPEN)).EnableWindow(true);
}

// The exact reverse of DisableWhenClosed. Open calls it as its last step, so a failed connect
// leaves the buttons as they were.
void CQBE2650_CAN_UtilityDlg::EnableWhenOpen() {
    for (int id : kOpenOnlyButtons)
        fw::Button(GetDlgItem(id)).EnableWindow(true);
    fw::Button(GetDlgItem(IDC_BUTTON_OPEN)).EnableWindow(false);
}

void CQBE2650_CAN_UtilityDlg::OnBnClickedClear() {
    // The log is emptied before the view is shown again, so the display is drawn from the new
    // contents.
    Traffic()->Clear();
    view_.Show(true);
    SetStatusText("");
}
