/*
 * Keeps the console dialog and the About box as constant tables and hands out pointers to them, or
 * a string, by number. The order of the rows is the tab order, so moving a row changes the path of
 * the Tab key. The eight data fields take IDC_EDIT_DATA0 + 0 to + 7, so no other control may use a
 * number in that range. The tables hold vectors and are therefore filled during static
 * initialization: a static initializer in another source file cannot count on finding their
 * controls.
 */
#include "resources.h"

namespace res {

namespace {

using fw::ControlKind;
using fw::kStaticId;

// Shared by the combo boxes of the console, so a change here reaches all of them. kDropDown makes
// them editable: the text in such a field need not match an entry of its list, and code that reads
// it has to allow for that.
constexpr std::uint32_t kCombo = fw::kTabStop | fw::kDropDown | fw::kVScroll;
// The base style of the edit fields. The firmware version adds kReadOnly in its own row; put into
// this constant, that bit would lock the fields the user types in, such as the frame ID and the
// data bytes.
constexpr std::uint32_t kEdit = fw::kTabStop | fw::kBorder | fw::kAutoHScroll;
// Style of the console's push buttons. None of them is a DefPushButton, so the template names no
// button for Enter; the About box does, with its OK button. Two buttons share the caption "Set",
// and the description in their rows is what tells them apart for a screen reader.
constexpr std::uint32_t kButton = fw::kTabStop;
// For labels, group boxes and the icon: without kTabStop the Tab key passes over them. A label
// with this style treats '&' as a shortcut mark, so a caption that should show the character needs
// kNoPrefix, as the version label of the About box has.
constexpr std::uint32_t kNone = 0;

// The console, template 102. Controls in tab order.
const fw::DialogTemplate kConsole{
    IDD_QBE2650_CAN_UTILITY_DIALOG,
    "QBE2650_CAN_Utility",
    450,
    282,
    "MS Shell Dlg",
    8,
    fw::kSysMenu | fw::kMinimizeBox | fw::kAppWindow,
    {
        {IDC_COMBO_PORT, ControlKind::ComboBox, "", 7, 9, 138, 150, kCombo, "port choice"},
        {IDC_BUTTON_OPEN, ControlKind::PushButton, "Open", 153, 7, 37, 18, kButton, nullptr},
        {IDC_BUTTON_CLOSE, ControlKind::PushButton, "Close", 195, 7, 37, 18, kButton, nullptr},
        {kStaticId, ControlKind::Label, "CAN Speed ", 11, 35, 39, 8, kNone, nullptr},
        {IDC_COMBO_SPEED, ControlKind::ComboBox, "", 52, 33, 58, 150, kCombo, "bit rate"},
        {IDC_BUTTON_SET_SPEED, ControlKind::PushButton, "Set", 115, 30, 36, 19, kButton, nullptr, 0,
         "sets the bit rate"},
        {IDC_BUTTON_STOP_TRANSMIT, ControlKind::PushButton, "Stop Transmit", 219, 30, 58, 19, kButton,
         nullptr},
        {IDC_BUTTON_CLEAR_FIFO, ControlKind::PushButton, "Clear receive FIFO", 282, 30, 75, 19, kButton,
         nullptr},
        {IDC_BUTTON_GET_ERROR_CODE, ControlKind::PushButton, "Get CAN error code", 362, 30, 76, 19, kButton,
         nullptr},
        {kStaticId, ControlKind::Label, "Number", 11, 69, 26, 8, kNone, nullptr},
        {IDC_COMBO_FILTER_NUMBER, ControlKind::ComboBox, "", 40, 67, 25, 150, kCombo, "filter number"},
        {kStaticId, ControlKind::Label, "RTR", 204, 69, 14, 8, kNone, nullptr},
        {IDC_COMBO_FILTER_RTR, ControlKind::ComboBox, "", 222, 67, 33, 50, kCombo, "filter RTR"},
        {kStaticId, ControlKind::Label, "IDE", 260, 69, 12, 8, kNone, nullptr},
        {IDC_COMBO_FILTER_IDE, ControlKind::ComboBox, "", 276, 67, 50, 50, kCombo, "filter IDE"},
        {kStaticId, ControlKind::Label, "Activation", 331, 69, 33, 8, kNone, nullptr},
        {IDC_COMBO_FILTER_ACTIVATION, ControlKind::ComboBox, "", 368, 67, 39, 50, kCombo,
         "filter activation"},
        {kStaticId, ControlKind::Label, "ID", 70, 69, 8, 8, kNone, nullptr},
        {IDC_EDIT_FILTER_ID, ControlKind::Edit, "", 82, 67, 41, 14, kEdit, "filter ID"},
        {kStaticId, ControlKind::Label, "Mask ID", 128, 69, 26, 8, kNone, nullptr},
        {IDC_EDIT_FILTER_MASK, ControlKind::Edit, "", 158, 67, 41, 14, kEdit, "filter mask"},
        {IDC_BUTTON_SET_FILTER, ControlKind::PushButton, "Set", 412, 59, 28, 28, kButton, nullptr, 0,
         "programs the filter slot"},
        {kStaticId, ControlKind::Label, "ID", 12, 109, 8, 8, kNone, nullptr},
        {IDC_EDIT_FRAME_ID, ControlKind::Edit, "", 23, 107, 46, 14, kEdit, "frame ID"},
        {kStaticId, ControlKind::Label, "IDE", 85, 109, 12, 8, kNone, nullptr},
        {IDC_COMBO_FRAME_IDE, ControlKind::ComboBox, "", 101, 107, 90, 50, kCombo, "frame IDE"},
        {kStaticId, ControlKind::Label, "RTR", 203, 109, 14, 8, kNone, nullptr},
        {IDC_COMBO_FRAME_RTR, ControlKind::ComboBox, "", 221, 107, 41, 50, kCombo, "frame RTR"},
        {kStaticId, ControlKind::Label, "DLC", 12, 128, 14, 8, kNone, nullptr},
        {IDC_COMBO_FRAME_DLC, ControlKind::ComboBox, "", 28, 126, 22, 150, kCombo, "frame DLC"},
        {kStaticId, ControlKind::Label, "Data (0x00 ~ 0xFF)", 55, 128, 65, 8, kNone, nullptr},
        {IDC_EDIT_DATA0 + 0, ControlKind::Edit, "", 122, 126, 15, 14, kEdit, "data byte 0"},
        {IDC_EDIT_DATA0 + 1, ControlKind::Edit, "", 142, 126, 15, 14, kEdit, "data byte 1"},
        {IDC_EDIT_DATA0 + 2, ControlKind::Edit, "", 162, 126, 15, 14, kEdit, "data byte 2"},
        {IDC_EDIT_DATA0 + 3, ControlKind::Edit, "", 182, 126, 15, 14, kEdit, "data byte 3"},
        {IDC_EDIT_DATA0 + 4, ControlKind::Edit, "", 202, 126, 15, 14, kEdit, "data byte 4"},
        {IDC_EDIT_DATA0 + 5, ControlKind::Edit, "", 222, 126, 15, 14, kEdit, "data byte 5"},
        {IDC_EDIT_DATA0 + 6, ControlKind::Edit, "", 242, 126, 15, 14, kEdit, "data byte 6"},
        {IDC_EDIT_DATA0 + 7, ControlKind::Edit, "", 262, 126, 15, 14, kEdit, "data byte 7"},
        {IDC_BUTTON_SEND, ControlKind::PushButton, "Send", 281, 105, 35, 35, kButton, nullptr},
        {IDC_EDIT_INTERVAL, ControlKind::Edit, "", 336, 115, 34, 14, kEdit, "auto-send interval"},
        {kStaticId, ControlKind::Label, "ms", 376, 118, 10, 8, kNone, nullptr},
        {IDC_BUTTON_AUTO_SEND, ControlKind::PushButton, "Auto Send", 390, 106, 46, 32, kButton, nullptr},
        {IDC_EDIT_STATUS, ControlKind::Edit, "", 7, 262, 368, 14, kEdit, "status line"},
        {IDC_LIST_LOG, ControlKind::ListBox, "", 7, 149, 368, 109, fw::kTabStop | fw::kBorder | fw::kVScroll,
         "traffic log"},
        {kStaticId, ControlKind::GroupBox, "Filter", 7, 51, 436, 40, kNone, nullptr},
        {kStaticId, ControlKind::GroupBox, "Message", 7, 95, 313, 49, kNone, nullptr},
        {kStaticId, ControlKind::GroupBox, "Auto Send Message", 325, 95, 118, 49, kNone, nullptr},
        {kStaticId, ControlKind::Label, "Total Send :", 380, 152, 40, 8, kNone, nullptr},
        {IDC_EDIT_SENT_COUNT, ControlKind::Edit, "", 380, 164, 63, 14, kEdit, "sent counter"},
        {kStaticId, ControlKind::Label, "Total Send (Error) :", 380, 184, 63, 8, kNone, nullptr},
        {IDC_EDIT_FAILED_COUNT, ControlKind::Edit, "", 380, 196, 63, 14, kEdit, "failed-send counter"},
        {kStaticId, ControlKind::Label, "Total Receive :", 380, 216, 49, 8, kNone, nullptr},
        {IDC_EDIT_RECEIVED_COUNT, ControlKind::Edit, "", 380, 228, 63, 14, kEdit, "received counter"},
        {IDC_BUTTON_CLEAR, ControlKind::PushButton, "Clear", 385, 248, 53, 28, kButton, nullptr},
        {kStaticId, ControlKind::Label, "Firmware ver :", 267, 10, 48, 8, kNone, nullptr},
        {IDC_EDIT_FW_VERSION, ControlKind::Edit, "", 318, 8, 20, 14, kEdit | fw::kReadOnly,
         "firmware version"},
    },
};

// The About box, template 100.
const fw::DialogTemplate kAbout{
    IDD_ABOUTBOX,
    "About QBE2650_CAN_Utility",
    174,
    62,
    "MS Shell Dlg",
    8,
    fw::kSysMenu,
    {
        {kStaticId, ControlKind::Icon, "", 14, 14, 21, 20, kNone, "program icon", IDR_MAINFRAME},
        {kStaticId, ControlKind::Label, "QBE2650_CAN_Utility, Version 1.0 x64", 42, 14, 125, 8, fw::kNoPrefix,
         nullptr},
        {kStaticId, ControlKind::Label, "Copyright (C) 2026 The developers", 42, 26, 114, 8, kNone, nullptr},
        {1, ControlKind::DefPushButton, "OK", 117, 41, 50, 14, fw::kTabStop, nullptr},
    },
};

} // namespace

// The pointer refers to a constant of this file: the caller must not delete it, and it is the same
// one on each call. The tables are not searched, so a new template can be found only after it gets
// a case here.
const fw::DialogTemplate* FindDialogTemplate(int id) {
    switch (id) {
    case IDD_QBE2650_CAN_UTILITY_DIALOG:
        return &kConsole;
    case IDD_ABOUTBOX:
        return &kAbout;
    default:
        // Callers have to test for this before they read a field of the template.
        return nullptr;
    }
}

// Template and string numbers are looked up separately: the number of a dialog given here yields
// an empty string, not its caption. An unknown number cannot be told from a string that is empty.
std::string LoadString(int id) {
    switch (id) {
    case IDS_ABOUTBOX:
        // Menu text: the '&' marks A as the shortcut key. It is part of the stored string, and the
        // context menu test in about_test.cpp compares the entry with the '&' included.
        return "&About QBE2650_CAN_Utility...";
    default:
        return {};
    }
}

} // namespace res
