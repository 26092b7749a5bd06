// The application object: prepares the window system and runs the console modally.
#pragma once

class CQBE2650_CAN_UtilityApp {
  public:
    // Runs the console until it closes. Returns false: the program then ends instead of
    // entering a message loop of its own. A QApplication must exist.
    virtual bool InitInstance();
    virtual ~CQBE2650_CAN_UtilityApp() = default;
};

// The one application object.
extern CQBE2650_CAN_UtilityApp theApp;
