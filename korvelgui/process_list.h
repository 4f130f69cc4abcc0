// The prompt's list of held processes and how it behaves: a tick per row,
// Space spreading the focused row's tick over the selection, Ctrl+A, the
// whole path in a tip (under the pointer, and for the focused row while the
// list has the focus), names fitted to their column. The dialog owns it and
// hands it the list's notices; it reads the records, never changes them.
#pragma once

#include <afx.h>

#include <vector>

struct CheckProcessInfo;

class CProcessList {
public:
    // Posted to the dialog after Space: by then the list has finished with
    // the key. The dialog hands it back to OnTicksSpread.
    static constexpr UINT kTicksSpreadMessage = WM_APP + 2;
    // Posted to the dialog when the name column's width has changed: fitted
    // once for all in OnRefitNames.
    static constexpr UINT kRefitNamesMessage = WM_APP + 3;

    explicit CProcessList(const std::vector<CheckProcessInfo>& processes) : m_processes(processes) {}
    ~CProcessList() = default;
    CProcessList(const CProcessList&) = delete;
    CProcessList& operator=(const CProcessList&) = delete;

    // For the dialog's DDX_Control.
    CListCtrl& Control() { return m_list; }
    // Columns and rows, once the control is attached; the dialog, which
    // gets the posted messages and owns the focus tip.
    void Fill(HWND hDialog);
    // Every row's tick, in row order.
    std::vector<bool> Ticks() const;
    void UncheckAll();
    // The prompt is answered: no tip, no refit from now on.
    void Close();

    void OnKeyDown(const NMHDR* pHeader);
    void OnItemChanging(const NMHDR* pHeader, LRESULT* pResult) const;
    void OnItemChanged(const NMHDR* pHeader);
    void OnGetInfoTip(NMHDR* pHeader);
    void OnSetFocus() { ShowFocusTip(); }
    void OnKillFocus() { HideFocusTip(); }
    void OnHeaderBeginTrack(const NMHDR* pHeader);
    void OnHeaderEndTrack(const NMHDR* pHeader);
    void OnHeaderItemChanged(const NMHDR* pHeader);
    void OnTicksSpread();
    void OnRefitNames();

private:
    int NameColumnWidth() const;
    void SetFittedName(HDC hdc, int row, int width);
    void TickSelectedRows();
    void ShowFocusTip();
    void HideFocusTip();
    // The focus tip's one tool: the list, tracked where it is placed.
    TTTOOLINFOW FocusTipTool() const;
    bool IsOwnHeader(const NMHDR* pHeader) const;
    void PostRefit();

    const std::vector<CheckProcessInfo>& m_processes;
    CListCtrl m_list;
    HWND m_hDialog = nullptr;
    bool m_closed = false;
    // Space ticks the selection itself; the list's own toggle of the focused
    // row is refused until the key has been handled.
    bool m_refuseListTicks = false;
    // ...and so is its move of the selection to the focused row, when Space
    // has ticked a selection that the next Space is to toggle again.
    bool m_keepSelection = false;
    bool m_settingTicks = false;
    // The width the names were fitted to, and whether a column is being
    // dragged (the names are fitted again once it is let go).
    int m_fittedWidth = 0;
    bool m_trackingColumn = false;
    bool m_refitPosted = false;
    // The focused row's whole path, for the keyboard; made when first
    // needed and destroyed with the dialog, which owns it.
    HWND m_focusTip = nullptr;
    int m_focusTipRow = -1;
};
