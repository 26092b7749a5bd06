// The About box: template 100, run modally from the console's About command.
#pragma once

#include "dialog.h"
#include "resource.h"

class CAboutDlg : public fw::Dialog {
    Q_OBJECT

  public:
    enum { IDD = IDD_ABOUTBOX };

    explicit CAboutDlg(QWidget* parent = nullptr);

  protected:
    bool OnInitDialog() override;
};
