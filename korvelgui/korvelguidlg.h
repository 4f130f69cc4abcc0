// The console's main window and its About box.
#pragma once

#include "afx.h"

class CKorvelGUIDlg : public CDialog {
public:
    explicit CKorvelGUIDlg(CWnd* pParent = nullptr);

protected:
    BOOL OnInitDialog() override;

    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnPaint();
    HCURSOR OnQueryDragIcon();
    void OnInstall();
    void OnStart();
    void OnStop();
    void OnUninstall();
    void OnMonitorStart();
    void OnMonitorStop();
    void OnBnClickedOk();
    void OnBnClickedCancel();

    DECLARE_MESSAGE_MAP()

private:
    void RefreshStatus();
    bool CheckResult(unsigned long result);
    void LetGoOfTheGate();

    HICON m_hIcon;
};

class CAboutDlg : public CDialog {
public:
    CAboutDlg();

protected:
    DECLARE_MESSAGE_MAP()
};
