// The application object: prepares the window system and runs the console modally.
#pragma once

class CQBE2650_CAN_UtilityApp {
  public:
    // The start-up steps: the classic look, the settings key name, then the console,
    // run modally until it closes. Returns false: the program then ends instead of
    // entering a message loop of its own. A QApplication must exist.
    bool InitInstance();
};
