// The About box: template 100, run modally from the console's About command.
#pragma once

#include "dialog.h"

class CAboutDlg : public fw::Dialog {
    Q_OBJECT

  public:
    enum { IDD = 100 };

    explicit CAboutDlg(QWidget* parent = nullptr);

  protected:
    bool OnInitDialog() override;
};
