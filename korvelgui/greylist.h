// The grey-list dialog and the verdict callback that shows it.
#pragma once

#include <afx.h>

#include "ostrel.h"
#include "resource.h"

#include <vector>

// Which process: the part of a record that comes from the driver.
struct CheckProcessIdentity {
    DWORD ProcessId = 0;
    CString ImageName;
};

// The console's own copy of one check-list entry.
struct CheckProcessInfo : CheckProcessIdentity {
    bool Deny = false;
};

class CCallBackListForm : public CDialog {
    DECLARE_DYNAMIC(CCallBackListForm)
public:
    enum { IDD = IDD_GREYLIST };
    static constexpr UINT_PTR kCountdownTimerId = 4097;
    static constexpr UINT kCountdownPeriodMs = 1000;
    static constexpr UINT kCountdownSeconds = 180;

    CCallBackListForm(std::vector<CheckProcessInfo> processes, CWnd* pParent);
    ~CCallBackListForm() override;

    std::vector<CheckProcessInfo>& GetProcesses() { return m_processes; }
    void FillProcessList(std::vector<CheckProcessInfo> processes);

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

public:
    // New virtual, after all of CDialog's; also the map's WM_TIMER entry.
    virtual void OnTimer(UINT_PTR nIDEvent);

protected:
    void OnBnClickedUncheckAll();

    DECLARE_MESSAGE_MAP()

private:
    UINT_PTR m_timerId;
    UINT m_secondsLeft;
    std::vector<CheckProcessInfo> m_processes;
    CListCtrl m_processList;
    CString m_secondsText;
};

// The library calls this on its worker thread, once per batch, and takes
// each entry's Deny when it returns.
void __stdcall GreyListCallBack(_CHECK_LIST_ENTRY** entries, unsigned long count);
