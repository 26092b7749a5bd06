// SPDX-License-Identifier: MIT
// The application object: prepares the window system and runs the console modally.
#pragma once

class CQBE2650_CAN_UtilityApp {
  public:
    // The start-up steps: the classic look, the settings key name, the version and the
    // desktop file name, then the console, run modally until it closes (or until the
    // session ends the program, which closes it the same way). Returns false:
    // the program then ends instead of entering a message loop of its own. A
    // QApplication must exist.
    bool InitInstance();
};
