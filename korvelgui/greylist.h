// The grey-list dialog and the verdict callback that shows it.
#pragma once

#include <afx.h>

#include "ostrel.h"
#include "prompt_timing.h"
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
    static constexpr UINT kCountdownSeconds = prompt_timing::kCountdownSeconds;
    static constexpr DWORD kArmingMs = prompt_timing::kArmingMs;
    // Posted from OnInitDialog: handled once the modal loop runs, after the
    // show; the arming time starts then.
    static constexpr UINT kShownMessage = WM_APP + 1;

    // Posts every prompt that `hOwner` owns a registered message that closes
    // it at once with its ticks, as Esc does, armed or not; how many.
    static int AnswerPromptsOwnedBy(HWND hOwner);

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
    LRESULT OnShown(WPARAM, LPARAM);
    LRESULT OnAnswer(WPARAM, LPARAM);
    LRESULT OnTicksSpread(WPARAM, LPARAM);
    LRESULT OnShowWindow(WPARAM, LPARAM);
    LRESULT OnSize(WPARAM, LPARAM);
    void OnListKeyDown(NMHDR* pHeader, LRESULT* pResult);
    void OnListItemChanging(NMHDR* pHeader, LRESULT* pResult);

    DECLARE_MESSAGE_MAP()

private:
    bool IsArmed() const;
    // Takes the ticks and ends the dialog: what OnOK does once armed.
    void Answer();
    void ComeForward();
    void Flash(bool on);
    void TickSelectedRows();
    void CreatePathTip();
    TTTOOLINFOW PathTool() const;
    void ShowPathTip(bool show);
    void UpdatePathTip();
    void StayInView();

    static constexpr UINT_PTR kPathTipTimerId = 4098;
    static constexpr UINT kPathTipPeriodMs = 200;
    static constexpr UINT_PTR kInViewTimerId = 4099;
    static constexpr UINT kInViewPeriodMs = 250;

    UINT_PTR m_timerId;
    UINT m_secondsLeft;
    std::vector<CheckProcessInfo> m_processes;
    CListCtrl m_processList;
    CString m_secondsText;

    bool m_shown = false;
    DWORD m_shownAt = 0;
    bool m_answered = false;
    // Space ticks the selection itself; the list's own toggle of the focused
    // row is refused until the key has been handled.
    bool m_refuseListTicks = false;
    // ...and so is its move of the selection to the focused row, when Space
    // has ticked a selection that the next Space is to toggle again.
    bool m_keepSelection = false;
    bool m_settingTicks = false;
    // Destroyed with the dialog, which owns it.
    HWND m_pathTip = nullptr;
    int m_pathTipRow = -1;
    bool m_pathTipShown = false;
};

// The library calls this on its worker thread, once per batch, and takes
// each entry's Deny when it returns.
void __stdcall GreyListCallBack(_CHECK_LIST_ENTRY** entries, unsigned long count);
