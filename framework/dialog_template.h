// Dialog templates: a dialog and its controls described as data, in dialog units.
#pragma once

#include <cstdint>
#include <vector>

namespace fw {

// What a control is; each kind maps to one Qt widget class.
enum class ControlKind {
    Label,         // static text
    GroupBox,      // frame with a caption around other controls (drawn beneath them)
    PushButton,    // push button; clicking it sends its number to Dialog::OnCommand
    DefPushButton, // the default push button (Enter clicks it)
    Edit,          // single-line edit field with a border, scrolling horizontally
    ComboBox,      // drop-down combo box
    ListBox,       // list of text lines
    Icon,          // picture showing an icon resource
};

// Style bits of a control; only the ones a kind understands are looked at.
enum ControlStyle : std::uint32_t {
    kTabStop = 1u << 0,     // reachable with the Tab key
    kDropDown = 1u << 1,    // combo box: editable drop-down (the user may type)
    kVScroll = 1u << 2,     // vertical scroll bar when the content needs one
    kReadOnly = 1u << 3,    // edit: the user cannot change the text
    kBorder = 1u << 4,      // edit or list box: sunken border
    kAutoHScroll = 1u << 5, // edit: scrolls horizontally while typing
    kNoPrefix = 1u << 6,    // label: '&' is shown as is instead of marking a shortcut
};

// Control number of controls that are never looked up.
inline constexpr int kStaticId = -1;

struct ControlTemplate {
    int id; // control number, kStaticId for labels and group boxes
    ControlKind kind;
    const char* text;           // caption or initial text (ASCII); icon: unused
    int x, y, cx, cy;           // position and size in dialog units
    std::uint32_t style;        // ControlStyle bits
    // What screen readers and automation tools call a control without a caption.
    // Push buttons, labels and group boxes have none: their current caption is their
    // name, so a caption changed by the code is announced as changed.
    const char* accessibleName;
    int resource = 0;                           // Icon: the icon resource number
    const char* accessibleDescription = nullptr; // what the control does, when the name does not tell
};

// Window style bits of a dialog.
enum DialogStyle : std::uint32_t {
    kSysMenu = 1u << 0,     // title bar with a close box
    kMinimizeBox = 1u << 1, // minimize box
    kAppWindow = 1u << 2,   // shown in the task bar
};

struct DialogTemplate {
    int id;               // template number
    const char* caption;  // window title
    int cx, cy;           // client size in dialog units
    const char* fontFace; // dialog font family ("MS Shell Dlg" is mapped, see dialog_units.h)
    int fontPointSize;
    std::uint32_t style;                   // DialogStyle bits
    std::vector<ControlTemplate> controls; // in tab order
};

} // namespace fw
