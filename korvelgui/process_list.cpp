#include "process_list.h"

#include "greylist.h"
#include "path_text.h"
#include "unique_any.h"

#include <algorithm>
#include <cwchar>
#include <utility>

namespace {
constexpr int kNameColumn = 2;
// Room the list view leaves around a cell's text.
constexpr int kCellPadding = 16;
}  // namespace

int CProcessList::NameColumnWidth() const
{
    return static_cast<int>(m_list.SendMessage(LVM_GETCOLUMNWIDTH, kNameColumn));
}

void CProcessList::SetFittedName(HDC hdc, int row, int width)
{
    m_list.SetItemText(row, kNameColumn,
                       FitPath(hdc, m_processes[static_cast<size_t>(row)].ImageName, width - kCellPadding));
}

void CProcessList::Fill(HWND hDialog)
{
    m_hDialog = hDialog;
    CRect rect;
    m_list.GetClientRect(&rect);
    const int unit = rect.Width() / 10;

    // The list's own tip shows a row's whole path under the pointer.
    m_list.SetExtendedStyle(LVS_EX_FULLROWSELECT | LVS_EX_CHECKBOXES | LVS_EX_GRIDLINES | LVS_EX_INFOTIP);

    // Texts are measured in the list's own font.
    const handles::WindowDC dc(m_list.GetSafeHwnd());
    const handles::SelectedObject listFont(dc.get(), reinterpret_cast<HGDIOBJ>(m_list.SendMessage(WM_GETFONT)));
    HDC hdc = dc.get();
    std::vector<CString> pids;
    pids.reserve(m_processes.size());
    int pidWidth = unit;
    for (const CheckProcessInfo& process : m_processes) {
        CString strPID;
        strPID.Format(L"%u", static_cast<unsigned int>(process.ProcessId));
        pidWidth = std::max(pidWidth, TextWidth(hdc, strPID) + kCellPadding);
        pids.push_back(std::move(strPID));
    }
    const int nameWidth = 5 * unit;

    m_list.InsertColumn(0, L"Deny", LVCFMT_LEFT, unit);
    m_list.InsertColumn(1, L"PID", LVCFMT_LEFT, pidWidth);
    m_list.InsertColumn(kNameColumn, L"Image name", LVCFMT_LEFT, nameWidth);
    m_fittedWidth = nameWidth;

    // One repaint for the whole batch instead of one per row, and the rows'
    // room made at once.
    m_list.SendMessage(WM_SETREDRAW, FALSE);
    m_list.SendMessage(LVM_SETITEMCOUNT, static_cast<WPARAM>(m_processes.size()), 0);
    m_settingTicks = true;
    int index = 0;
    for (const CheckProcessInfo& process : m_processes) {
        // The Deny column shows only the check box, so its text stays empty.
        LVITEMW li{};
        li.mask = LVIF_TEXT | LVIF_PARAM | LVIF_COLUMNS;
        li.iItem = index;
        li.iSubItem = 0;
        li.pszText = const_cast<LPWSTR>(L"");
        li.lParam = 0;
        li.cColumns = 0;
        m_list.InsertItem(&li);

        m_list.SetItemText(index, 1, pids[static_cast<size_t>(index)]);
        m_list.SetItemText(index, kNameColumn, FitPath(hdc, process.ImageName, nameWidth - kCellPadding));
        m_list.SetCheck(index, process.Deny);
        ++index;
    }
    m_settingTicks = false;
    m_list.SendMessage(WM_SETREDRAW, TRUE);
    m_list.Invalidate();
}

std::vector<bool> CProcessList::Ticks() const
{
    std::vector<bool> ticks(static_cast<size_t>(std::max(m_list.GetItemCount(), 0)));
    for (size_t row = 0; row < ticks.size(); ++row)
        ticks[row] = m_list.GetCheck(static_cast<int>(row)) != 0;
    return ticks;
}

void CProcessList::UncheckAll()
{
    const int rows = m_list.GetItemCount();
    m_settingTicks = true;
    for (int i = 0; i < rows; ++i)
        m_list.SetCheck(i, FALSE);
    m_settingTicks = false;
}

void CProcessList::Close()
{
    m_closed = true;
    HideFocusTip();
}

void CProcessList::OnKeyDown(const NMHDR* pHeader)
{
    const NMLVKEYDOWN* key = reinterpret_cast<const NMLVKEYDOWN*>(pHeader);
    if (key->wVKey == 'A' && ::GetKeyState(VK_CONTROL) < 0) {
        LVITEMW item{};
        item.stateMask = LVIS_SELECTED;
        item.state = LVIS_SELECTED;
        m_list.SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&item));
    } else if (key->wVKey == VK_SPACE) {
        TickSelectedRows();
    }
}

// Space: every selected row takes the focused row's new tick, as in list
// views with check boxes elsewhere; the focused row alone when it is not
// selected.
void CProcessList::TickSelectedRows()
{
    const int focused = static_cast<int>(
        m_list.SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(-1), MAKELPARAM(LVNI_FOCUSED, 0)));
    const int first = static_cast<int>(
        m_list.SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(-1), MAKELPARAM(LVNI_SELECTED, 0)));
    const bool focusedSelected = focused >= 0 &&
                                 (m_list.SendMessage(LVM_GETITEMSTATE, static_cast<WPARAM>(focused), LVIS_SELECTED) &
                                  LVIS_SELECTED);
    const int lead = focused >= 0 ? focused : first;
    if (lead < 0)
        return;
    const BOOL tick = m_list.GetCheck(lead) ? FALSE : TRUE;
    m_settingTicks = true;
    m_keepSelection = focusedSelected;
    if (focusedSelected || focused < 0) {
        for (int row = first; row >= 0;
             row = static_cast<int>(
                 m_list.SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(row), MAKELPARAM(LVNI_SELECTED, 0))))
            m_list.SetCheck(row, tick);
    } else {
        m_list.SetCheck(focused, tick);
    }
    m_settingTicks = false;
    m_refuseListTicks = true;
    ::PostMessageW(m_hDialog, kTicksSpreadMessage, 0, 0);
}

void CProcessList::OnTicksSpread()
{
    m_refuseListTicks = false;
    m_keepSelection = false;
}

void CProcessList::OnItemChanging(const NMHDR* pHeader, LRESULT* pResult) const
{
    const NMLISTVIEW* change = reinterpret_cast<const NMLISTVIEW*>(pHeader);
    const UINT changed = (change->uChanged & LVIF_STATE) ? change->uNewState ^ change->uOldState : 0;
    const bool tickChanges = (changed & LVIS_STATEIMAGEMASK) != 0;
    const bool selectionChanges = (changed & LVIS_SELECTED) != 0;
    if (m_refuseListTicks && !m_settingTicks && (tickChanges || (m_keepSelection && selectionChanges)))
        *pResult = TRUE;
}

// The focus moved to another row: its tip follows, for the keyboard.
void CProcessList::OnItemChanged(const NMHDR* pHeader)
{
    const NMLISTVIEW* change = reinterpret_cast<const NMLISTVIEW*>(pHeader);
    if (m_settingTicks || !(change->uChanged & LVIF_STATE) || change->iItem < 0)
        return;
    if ((change->uNewState & ~change->uOldState & LVIS_FOCUSED) && ::GetFocus() == m_list.GetSafeHwnd())
        ShowFocusTip();
}

// Under the pointer the list shows its own tip, with the row's whole path,
// its hidden characters as marks.
void CProcessList::OnGetInfoTip(NMHDR* pHeader)
{
    NMLVGETINFOTIPW* tip = reinterpret_cast<NMLVGETINFOTIPW*>(pHeader);
    if (tip->iItem < 0 || static_cast<size_t>(tip->iItem) >= m_processes.size() || !tip->pszText ||
        tip->cchTextMax <= 0)
        return;
    HideFocusTip();
    const CString& path = m_processes[static_cast<size_t>(tip->iItem)].ImageName;
    const CString text = VisibleTextWithin(path.GetString(), path.GetLength(), tip->cchTextMax - 1);
    wcsncpy(tip->pszText, text.GetString(), static_cast<size_t>(tip->cchTextMax));
    tip->pszText[tip->cchTextMax - 1] = L'\0';
}

TTTOOLINFOW CProcessList::FocusTipTool() const
{
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = m_hDialog;
    tool.uId = reinterpret_cast<UINT_PTR>(m_list.GetSafeHwnd());
    return tool;
}

// A click moves the focus too; the pointer's tip is the list's own then.
void CProcessList::ShowFocusTip()
{
    if (m_closed)
        return;
    if (::GetKeyState(VK_LBUTTON) < 0 || ::GetKeyState(VK_RBUTTON) < 0) {
        HideFocusTip();
        return;
    }
    const int row = static_cast<int>(
        m_list.SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(-1), MAKELPARAM(LVNI_FOCUSED, 0)));
    if (row < 0 || static_cast<size_t>(row) >= m_processes.size()) {
        HideFocusTip();
        return;
    }
    TTTOOLINFOW tool = FocusTipTool();
    if (!m_focusTip) {
        m_focusTip = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                                       CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hDialog, nullptr,
                                       AfxGetInstanceHandle(), nullptr);
        if (!m_focusTip)
            return;
        TTTOOLINFOW added = tool;
        added.uFlags = TTF_IDISHWND | TTF_TRACK | TTF_ABSOLUTE;
        added.lpszText = const_cast<LPWSTR>(L"");
        ::SendMessageW(m_focusTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&added));
        ::SendMessageW(m_focusTip, TTM_SETMAXTIPWIDTH, 0, 600);
    }
    if (row != m_focusTipRow) {
        const CString& path = m_processes[static_cast<size_t>(row)].ImageName;
        const CString text = VisibleText(path.GetString(), path.GetLength());
        TTTOOLINFOW updated = tool;
        updated.lpszText = const_cast<LPWSTR>(text.GetString());
        ::SendMessageW(m_focusTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&updated));
        m_focusTipRow = row;
    }
    // Below the row's name, where it does not hide the row itself.
    RECT cell{};
    cell.top = kNameColumn;
    cell.left = LVIR_LABEL;
    m_list.SendMessage(LVM_GETSUBITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&cell));
    POINT at{cell.left, cell.bottom + 2};
    ::ClientToScreen(m_list.GetSafeHwnd(), &at);
    ::SendMessageW(m_focusTip, TTM_TRACKPOSITION, 0, MAKELPARAM(at.x, at.y));
    ::SendMessageW(m_focusTip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
}

void CProcessList::HideFocusTip()
{
    if (!m_focusTip)
        return;
    TTTOOLINFOW tool = FocusTipTool();
    ::SendMessageW(m_focusTip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&tool));
}

bool CProcessList::IsOwnHeader(const NMHDR* pHeader) const
{
    return pHeader->hwndFrom && pHeader->hwndFrom == reinterpret_cast<HWND>(m_list.SendMessage(LVM_GETHEADER));
}

void CProcessList::PostRefit()
{
    if (!m_refitPosted)
        m_refitPosted = ::PostMessageW(m_hDialog, kRefitNamesMessage, 0, 0) != FALSE;
}

void CProcessList::OnHeaderBeginTrack(const NMHDR* pHeader)
{
    if (IsOwnHeader(pHeader))
        m_trackingColumn = true;
}

// Once the divider is let go, or double-clicked for the list to size the
// column: the width is final by the time the posted message is taken.
void CProcessList::OnHeaderEndTrack(const NMHDR* pHeader)
{
    if (!IsOwnHeader(pHeader))
        return;
    m_trackingColumn = false;
    PostRefit();
}

// A width set at once (a divider's double click, the keyboard): fitted now.
void CProcessList::OnHeaderItemChanged(const NMHDR* pHeader)
{
    const NMHEADERW* change = reinterpret_cast<const NMHEADERW*>(pHeader);
    if (!IsOwnHeader(pHeader) || m_trackingColumn || change->iItem != kNameColumn || !change->pitem ||
        !(change->pitem->mask & HDI_WIDTH))
        return;
    PostRefit();
}

// The names are fitted again to the column's new width, wider or narrower.
void CProcessList::OnRefitNames()
{
    m_refitPosted = false;
    const int width = NameColumnWidth();
    if (m_closed || width <= 0 || width == m_fittedWidth)
        return;
    m_fittedWidth = width;
    const handles::WindowDC dc(m_list.GetSafeHwnd());
    const handles::SelectedObject listFont(dc.get(), reinterpret_cast<HGDIOBJ>(m_list.SendMessage(WM_GETFONT)));
    const int rows = std::min(m_list.GetItemCount(), static_cast<int>(m_processes.size()));
    m_list.SendMessage(WM_SETREDRAW, FALSE);
    for (int row = 0; row < rows; ++row)
        SetFittedName(dc.get(), row, width);
    m_list.SendMessage(WM_SETREDRAW, TRUE);
    m_list.Invalidate();
}
