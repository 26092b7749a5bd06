// Window chrome: the system menu's About entry.
#include "console_dialog.h"

void CQBE2650_CAN_UtilityDlg::OnSysCommand(unsigned /*id*/, long /*param*/) {
    // The About entry is not built yet.
}
