// The grey-list dialog and the verdict callback that shows it.
#pragma once

#include <afx.h>

#include "ostrel.h"
#include "process_list.h"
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

// The prompt: the countdown and its arming time, staying in view and
// flashing until it has the foreground, and the answer. The list's own
// behaviour is CProcessList's.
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
    // Brings the prompt back into view, and ends its flashing once it has
    // the foreground.
    static constexpr UINT_PTR kInViewTimerId = 4099;
    static constexpr UINT kInViewPeriodMs = 250;

    // Posts every prompt that `hOwner` owns a registered message that closes
    // it at once with its ticks, as Esc does, armed or not; how many.
    static int AnswerPromptsOwnedBy(HWND hOwner);

    // Takes the records over (moved in by the callback, which made the
    // batch's one copy).
    CCallBackListForm(std::vector<CheckProcessInfo> processes, CWnd* pParent);
    ~CCallBackListForm() override;
    CCallBackListForm(const CCallBackListForm&) = delete;
    CCallBackListForm& operator=(const CCallBackListForm&) = delete;

    std::vector<CheckProcessInfo>& GetProcesses() { return m_processes; }

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

public:
    // New virtual, after all of CDialog's (the slot order is fixed); also
    // the map's WM_TIMER entry.
    virtual void OnTimer(UINT_PTR nIDEvent);

protected:
    void OnBnClickedUncheckAll();
    LRESULT OnShown(WPARAM, LPARAM);
    LRESULT OnAnswer(WPARAM, LPARAM);
    LRESULT OnTicksSpread(WPARAM, LPARAM);
    LRESULT OnRefitNames(WPARAM, LPARAM);
    void OnShowWindow(BOOL bShow, UINT nStatus);
    void OnSize(UINT nType, int cx, int cy);
    void OnActivate(UINT nState, CWnd* pWndOther, BOOL bMinimized);
    // The list's notices, handed to m_processList.
    void OnListKeyDown(NMHDR* pHeader, LRESULT* pResult);
    void OnListItemChanging(NMHDR* pHeader, LRESULT* pResult);
    void OnListItemChanged(NMHDR* pHeader, LRESULT* pResult);
    void OnListGetInfoTip(NMHDR* pHeader, LRESULT* pResult);
    void OnListSetFocus(NMHDR* pHeader, LRESULT* pResult);
    void OnListKillFocus(NMHDR* pHeader, LRESULT* pResult);
    void OnHeaderBeginTrack(NMHDR* pHeader, LRESULT* pResult);
    void OnHeaderEndTrack(NMHDR* pHeader, LRESULT* pResult);
    void OnHeaderItemChanged(NMHDR* pHeader, LRESULT* pResult);

    DECLARE_MESSAGE_MAP()

private:
    bool IsArmed() const;
    // Takes the ticks and ends the dialog: what OnOK does once armed.
    void Answer();
    void ComeForward();
    void Flash(bool on);
    void StayInView();
    // The seconds' control made wide enough for its text.
    void FitCountdownLine();

    UINT_PTR m_timerId;
    UINT m_secondsLeft;
    std::vector<CheckProcessInfo> m_processes;
    CProcessList m_processList{m_processes};
    CString m_secondsText;

    bool m_shown = false;
    DWORD m_shownAt = 0;
    bool m_answered = false;
    bool m_flashing = false;
};

// The library calls this on its worker thread, once per batch, and takes
// each entry's Deny when it returns. The prompt runs on that thread, as the
// interface fixes, not on the main window's.
void __stdcall GreyListCallBack(_CHECK_LIST_ENTRY** entries, unsigned long count);
