#include "greylist.h"

#include "path_text.h"
#include "unique_any.h"

#include <algorithm>
#include <atomic>
#include <cwchar>
#include <type_traits>
#include <utility>

static_assert(std::is_same<decltype(&GreyListCallBack), CheckListCallback>::value,
              "the callback has the library's type and calling convention");

namespace {
// The library fills Deny from C; any non-zero byte means deny.
bool DenyByte(const _CHECK_LIST_ENTRY& entry)
{
    return *reinterpret_cast<const unsigned char*>(&entry.Deny) != 0;
}
}  // namespace

IMPLEMENT_DYNAMIC(CCallBackListForm, CDialog)

namespace {
// Posted after Space: by then the list has finished with the key.
constexpr UINT kTicksSpreadMessage = WM_APP + 2;
// Posted when the name column's width has changed: fitted once for all.
constexpr UINT kRefitNamesMessage = WM_APP + 3;
constexpr int kNameColumn = 2;
// Room the list view leaves around a cell's text.
constexpr int kCellPadding = 16;

const UINT g_answerMessage = ::RegisterWindowMessageW(L"KorvelGUI.AnswerPrompt");
// Any process on the desktop can post a registered message; only this one
// can set this. Set once the console asks its prompts to answer, as it ends.
std::atomic<bool> g_answersAsked{false};
}  // namespace

BEGIN_MESSAGE_MAP(CCallBackListForm, CDialog)
    ON_BN_CLICKED(IDC_UNCHECK_ALL, &CCallBackListForm::OnBnClickedUncheckAll)
    ON_WM_TIMER()
    ON_MESSAGE(kShownMessage, &CCallBackListForm::OnShown)
    ON_MESSAGE(kTicksSpreadMessage, &CCallBackListForm::OnTicksSpread)
    ON_MESSAGE(kRefitNamesMessage, &CCallBackListForm::OnRefitNames)
    ON_WM_SHOWWINDOW()
    ON_WM_SIZE()
    ON_WM_ACTIVATE()
    ON_REGISTERED_MESSAGE(g_answerMessage, &CCallBackListForm::OnAnswer)
    ON_NOTIFY(LVN_KEYDOWN, IDC_PROCESS_LIST, &CCallBackListForm::OnListKeyDown)
    ON_NOTIFY(LVN_ITEMCHANGING, IDC_PROCESS_LIST, &CCallBackListForm::OnListItemChanging)
    ON_NOTIFY(LVN_ITEMCHANGED, IDC_PROCESS_LIST, &CCallBackListForm::OnListItemChanged)
    ON_NOTIFY(LVN_GETINFOTIPW, IDC_PROCESS_LIST, &CCallBackListForm::OnListGetInfoTip)
    ON_NOTIFY(NM_SETFOCUS, IDC_PROCESS_LIST, &CCallBackListForm::OnListSetFocus)
    ON_NOTIFY(NM_KILLFOCUS, IDC_PROCESS_LIST, &CCallBackListForm::OnListKillFocus)
    // The list passes its header's notices on, under the header's id, 0.
    ON_NOTIFY(HDN_BEGINTRACKW, 0, &CCallBackListForm::OnHeaderBeginTrack)
    ON_NOTIFY(HDN_ENDTRACKW, 0, &CCallBackListForm::OnHeaderEndTrack)
    ON_NOTIFY(HDN_ITEMCHANGEDW, 0, &CCallBackListForm::OnHeaderItemChanged)
    ON_NOTIFY(HDN_DIVIDERDBLCLICKW, 0, &CCallBackListForm::OnHeaderEndTrack)
END_MESSAGE_MAP()

namespace {
struct OwnedSearch {
    HWND owner;
    int posted;
};

BOOL CALLBACK PostAnswer(HWND hWnd, LPARAM param)
{
    OwnedSearch* search = reinterpret_cast<OwnedSearch*>(param);
    if (::GetWindow(hWnd, GW_OWNER) == search->owner && ::PostMessageW(hWnd, g_answerMessage, 0, 0))
        ++search->posted;
    return TRUE;
}
}  // namespace

int CCallBackListForm::AnswerPromptsOwnedBy(HWND hOwner)
{
    if (!hOwner || !g_answerMessage)
        return 0;
    OwnedSearch search{hOwner, 0};
    g_answersAsked = true;
    ::EnumWindows(&PostAnswer, reinterpret_cast<LPARAM>(&search));
    return search.posted;
}

CCallBackListForm::CCallBackListForm(std::vector<CheckProcessInfo> processes, CWnd* pParent)
    : CDialog(IDD_GREYLIST, pParent), m_timerId(0), m_secondsLeft(kCountdownSeconds), m_processes(std::move(processes)), m_secondsText(L"")
{
    m_secondsText.Format(L"%u", m_secondsLeft);
}

CCallBackListForm::~CCallBackListForm() = default;

void CCallBackListForm::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_PROCESS_LIST, m_processList);
    DDX_Text(pDX, IDC_SECONDS_LEFT, m_secondsText);
}

BOOL CCallBackListForm::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_timerId = SetTimer(kCountdownTimerId, kCountdownPeriodMs, nullptr);
    FitCountdownLine();
    FillProcessList(m_processes);
    // A taskbar button of its own (an owned window has none), where its
    // flashing can be seen, and above every other window while it is open.
    // A window manager minimises a window whatever its styles, and Wine
    // tells a window of it only when it has a minimise box; then OnSize
    // brings it back. StayInView catches every other way out of view. One
    // move sets the place on top and the frame with its new box.
    ::SetWindowLongW(m_hWnd, GWL_EXSTYLE, ::GetWindowLongW(m_hWnd, GWL_EXSTYLE) | WS_EX_APPWINDOW);
    ::SetWindowLongW(m_hWnd, GWL_STYLE, ::GetWindowLongW(m_hWnd, GWL_STYLE) | WS_MINIMIZEBOX);
    ::SetWindowPos(m_hWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    // The console's own icon in the title and the task switcher.
    if (CWinApp* app = AfxGetApp()) {
        HICON icon = app->LoadIcon(IDR_MAINFRAME);
        SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
        SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
    }
    SetTimer(kInViewTimerId, kInViewPeriodMs, nullptr);
    PostMessage(kShownMessage);
    return TRUE;
}

// The seconds' control is narrower than "180" in the dialog's font (seen
// at 96 and 144 DPI), and a static that cannot hold a word breaks it onto
// a second line, over the list's top border. Measured in its font, it grows
// to the left, where the line's first text leaves room.
void CCallBackListForm::FitCountdownLine()
{
    HWND hSeconds = ::GetDlgItem(m_hWnd, IDC_SECONDS_LEFT);
    if (!hSeconds)
        return;
    RECT client{};
    ::GetClientRect(hSeconds, &client);
    int textWidth = 0;
    {
        const handles::WindowDC dc(hSeconds);
        const handles::SelectedObject font(dc.get(), reinterpret_cast<HGDIOBJ>(::SendMessageW(hSeconds, WM_GETFONT, 0, 0)));
        // The countdown only falls: its start is its widest text.
        textWidth = TextWidth(dc.get(), m_secondsText);
    }
    const int grow = textWidth + 1 - client.right;
    if (grow <= 0)
        return;
    RECT placed{};
    ::GetWindowRect(hSeconds, &placed);
    ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&placed), 2);
    const int left = placed.left - grow;
    ::SetWindowPos(hSeconds, nullptr, left, placed.top, placed.right - left, placed.bottom - placed.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    // The text before it ends where it now starts, so that neither paints
    // over the other.
    for (HWND child = ::GetWindow(m_hWnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
        RECT other{};
        ::GetWindowRect(child, &other);
        ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<POINT*>(&other), 2);
        if (child != hSeconds && other.top == placed.top && other.left < left && other.right > left)
            ::SetWindowPos(child, nullptr, 0, 0, left - other.left, other.bottom - other.top,
                           SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
}

int CCallBackListForm::NameColumnWidth() const
{
    return static_cast<int>(m_processList.SendMessage(LVM_GETCOLUMNWIDTH, kNameColumn));
}

void CCallBackListForm::SetFittedName(HDC hdc, int row, int width)
{
    m_processList.SetItemText(row, kNameColumn, FitPath(hdc, m_processes[static_cast<size_t>(row)].ImageName, width - kCellPadding));
}

void CCallBackListForm::FillProcessList(const std::vector<CheckProcessInfo>& processes)
{
    CRect rect;
    m_processList.GetClientRect(&rect);
    const int unit = rect.Width() / 10;

    // The list's own tip shows a row's whole path under the pointer.
    m_processList.SetExtendedStyle(LVS_EX_FULLROWSELECT | LVS_EX_CHECKBOXES | LVS_EX_GRIDLINES | LVS_EX_INFOTIP);

    // Texts are measured in the list's own font.
    const handles::WindowDC dc(m_processList.GetSafeHwnd());
    const handles::SelectedObject listFont(dc.get(), reinterpret_cast<HGDIOBJ>(m_processList.SendMessage(WM_GETFONT)));
    HDC hdc = dc.get();
    std::vector<CString> pids;
    pids.reserve(processes.size());
    int pidWidth = unit;
    for (const CheckProcessInfo& process : processes) {
        CString strPID;
        strPID.Format(L"%u", static_cast<unsigned int>(process.ProcessId));
        pidWidth = std::max(pidWidth, TextWidth(hdc, strPID) + kCellPadding);
        pids.push_back(std::move(strPID));
    }
    const int nameWidth = 5 * unit;

    m_processList.InsertColumn(0, L"Deny", LVCFMT_LEFT, unit);
    m_processList.InsertColumn(1, L"PID", LVCFMT_LEFT, pidWidth);
    m_processList.InsertColumn(kNameColumn, L"Image name", LVCFMT_LEFT, nameWidth);
    m_fittedWidth = nameWidth;

    // One repaint for the whole batch instead of one per row, and the rows'
    // room made at once.
    m_processList.SendMessage(WM_SETREDRAW, FALSE);
    m_processList.SendMessage(LVM_SETITEMCOUNT, static_cast<WPARAM>(processes.size()), 0);
    m_settingTicks = true;
    int index = 0;
    for (const CheckProcessInfo& process : processes) {
        // The Deny column shows only the check box, so its text stays empty.
        LVITEMW li{};
        li.mask = LVIF_TEXT | LVIF_PARAM | LVIF_COLUMNS;
        li.iItem = index;
        li.iSubItem = 0;
        li.pszText = const_cast<LPWSTR>(L"");
        li.lParam = 0;
        li.cColumns = 0;
        m_processList.InsertItem(&li);

        m_processList.SetItemText(index, 1, pids[static_cast<size_t>(index)]);
        m_processList.SetItemText(index, kNameColumn, FitPath(hdc, process.ImageName, nameWidth - kCellPadding));
        m_processList.SetCheck(index, process.Deny);
        ++index;
    }
    m_settingTicks = false;
    m_processList.SendMessage(WM_SETREDRAW, TRUE);
    m_processList.Invalidate();
}

void CCallBackListForm::OnTimer(UINT_PTR nIDEvent)
{
    if (nIDEvent == kInViewTimerId)
        StayInView();
    if (nIDEvent == kCountdownTimerId) {
        if (m_secondsLeft > 0) {
            --m_secondsLeft;
            m_secondsText.Format(L"%u", m_secondsLeft);
            UpdateData(FALSE);
        } else {
            OnOK();
        }
    }
    CDialog::OnTimer(nIDEvent);
}

bool CCallBackListForm::IsArmed() const
{
    return m_shown && ::GetTickCount() - m_shownAt >= kArmingMs;
}

// The countdown's end answers whenever it comes.
void CCallBackListForm::OnOK()
{
    if (!IsArmed() && m_secondsLeft > 0)
        return;
    Answer();
}

void CCallBackListForm::Answer()
{
    if (m_answered)
        return;
    m_answered = true;
    Flash(false);
    KillTimer(kInViewTimerId);
    HideFocusTip();
    KillTimer(m_timerId);
    UpdateData(TRUE);
    const int rows = m_processList.GetItemCount();
    for (int i = 0; i < rows; ++i)
        m_processes.at(static_cast<size_t>(i)).Deny = m_processList.GetCheck(i) != 0;
    CDialog::OnOK();
}

// Every way out keeps the ticks: Esc and the close box end like OK.
void CCallBackListForm::OnCancel()
{
    OnOK();
}

void CCallBackListForm::OnBnClickedUncheckAll()
{
    const int rows = m_processList.GetItemCount();
    m_settingTicks = true;
    for (int i = 0; i < rows; ++i)
        m_processList.SetCheck(i, FALSE);
    m_settingTicks = false;
}

LRESULT CCallBackListForm::OnShown(WPARAM, LPARAM)
{
    // Keys and clicks queued before the prompt could be seen were meant for
    // something else (the last prompt, another window): none is an answer.
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE)) {
    }
    while (::PeekMessageW(&msg, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE)) {
    }
    while (::PeekMessageW(&msg, nullptr, WM_NCMOUSEMOVE, WM_NCXBUTTONDBLCLK, PM_REMOVE)) {
    }
    m_shown = true;
    m_shownAt = ::GetTickCount();

    // The console is closing: its owner is no longer the main window. The
    // prompt ends as Esc would end it, with the ticks it came with.
    HWND hOwner = ::GetWindow(m_hWnd, GW_OWNER);
    CWinApp* app = AfxGetApp();
    if (hOwner && (!app || app->GetMainWndHandle() != hOwner)) {
        Answer();
        return 0;
    }
    ComeForward();
    return 0;
}

// The same message from another process answers nothing.
LRESULT CCallBackListForm::OnAnswer(WPARAM, LPARAM)
{
    if (g_answersAsked)
        Answer();
    return 0;
}

// A process that did not get the last input may not take the foreground:
// the prompt then stays inactive and keys go on to the other program, so
// the prompt and the console flash until the prompt is active.
void CCallBackListForm::ComeForward()
{
    HWND hOwner = ::GetWindow(m_hWnd, GW_OWNER);
    if (hOwner && ::IsIconic(hOwner))
        ::ShowWindowAsync(hOwner, SW_RESTORE);
    const BOOL granted = ::SetForegroundWindow(m_hWnd);
    if (!granted || ::GetForegroundWindow() != m_hWnd)
        Flash(true);
}

void CCallBackListForm::Flash(bool on)
{
    if (on == m_flashing)
        return;
    m_flashing = on;
    HWND windows[2] = {m_hWnd, ::GetWindow(m_hWnd, GW_OWNER)};
    for (HWND hWnd : windows) {
        if (!hWnd)
            continue;
        FLASHWINFO info{};
        info.cbSize = sizeof(info);
        info.hwnd = hWnd;
        info.dwFlags = on ? (FLASHW_ALL | FLASHW_TIMER) : FLASHW_STOP;
        ::FlashWindowEx(&info);
    }
}

// Activation within this thread is not the foreground: only the foreground
// ends the flashing.
void CCallBackListForm::OnActivate(UINT nState, CWnd* pWndOther, BOOL bMinimized)
{
    if (nState != WA_INACTIVE && m_flashing && ::GetForegroundWindow() == m_hWnd)
        Flash(false);
    CDialog::OnActivate(nState, pWndOther, bMinimized);
}

// Minimising the console hides the windows it owns; this one stays.
void CCallBackListForm::OnShowWindow(BOOL bShow, UINT nStatus)
{
    if (!bShow && nStatus == SW_PARENTCLOSING)
        return;
    CDialog::OnShowWindow(bShow, nStatus);
}

// Hidden or minimised by anyone while the countdown runs: shown again.
void CCallBackListForm::StayInView()
{
    if (!m_shown || m_answered)
        return;
    if (::IsIconic(m_hWnd))
        ::ShowWindow(m_hWnd, SW_RESTORE);
    else if (!::IsWindowVisible(m_hWnd))
        ::ShowWindow(m_hWnd, SW_SHOWNA);
    if (m_flashing && ::GetForegroundWindow() == m_hWnd)
        Flash(false);
}

void CCallBackListForm::OnSize(UINT nType, int cx, int cy)
{
    if (nType == SIZE_MINIMIZED && !m_answered)
        ::ShowWindowAsync(m_hWnd, SW_RESTORE);
    CDialog::OnSize(nType, cx, cy);
}

void CCallBackListForm::OnListKeyDown(NMHDR* pHeader, LRESULT*)
{
    const NMLVKEYDOWN* key = reinterpret_cast<const NMLVKEYDOWN*>(pHeader);
    if (key->wVKey == 'A' && ::GetKeyState(VK_CONTROL) < 0) {
        LVITEMW item{};
        item.stateMask = LVIS_SELECTED;
        item.state = LVIS_SELECTED;
        m_processList.SendMessage(LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&item));
    } else if (key->wVKey == VK_SPACE) {
        TickSelectedRows();
    }
}

// Space: every selected row takes the focused row's new tick, as in list
// views with check boxes elsewhere; the focused row alone when it is not
// selected.
void CCallBackListForm::TickSelectedRows()
{
    const int focused = static_cast<int>(
        m_processList.SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(-1), MAKELPARAM(LVNI_FOCUSED, 0)));
    const int first = static_cast<int>(
        m_processList.SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(-1), MAKELPARAM(LVNI_SELECTED, 0)));
    const bool focusedSelected =
        focused >= 0 && (m_processList.SendMessage(LVM_GETITEMSTATE, static_cast<WPARAM>(focused), LVIS_SELECTED) & LVIS_SELECTED);
    const int lead = focused >= 0 ? focused : first;
    if (lead < 0)
        return;
    const BOOL tick = m_processList.GetCheck(lead) ? FALSE : TRUE;
    m_settingTicks = true;
    m_keepSelection = focusedSelected;
    if (focusedSelected || focused < 0) {
        for (int row = first; row >= 0;
             row = static_cast<int>(m_processList.SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(row), MAKELPARAM(LVNI_SELECTED, 0))))
            m_processList.SetCheck(row, tick);
    } else {
        m_processList.SetCheck(focused, tick);
    }
    m_settingTicks = false;
    m_refuseListTicks = true;
    PostMessage(kTicksSpreadMessage);
}

LRESULT CCallBackListForm::OnTicksSpread(WPARAM, LPARAM)
{
    m_refuseListTicks = false;
    m_keepSelection = false;
    return 0;
}

void CCallBackListForm::OnListItemChanging(NMHDR* pHeader, LRESULT* pResult)
{
    const NMLISTVIEW* change = reinterpret_cast<const NMLISTVIEW*>(pHeader);
    const UINT changed = (change->uChanged & LVIF_STATE) ? change->uNewState ^ change->uOldState : 0;
    const bool tickChanges = (changed & LVIS_STATEIMAGEMASK) != 0;
    const bool selectionChanges = (changed & LVIS_SELECTED) != 0;
    if (m_refuseListTicks && !m_settingTicks && (tickChanges || (m_keepSelection && selectionChanges)))
        *pResult = TRUE;
}

// The focus moved to another row: its tip follows, for the keyboard.
void CCallBackListForm::OnListItemChanged(NMHDR* pHeader, LRESULT*)
{
    const NMLISTVIEW* change = reinterpret_cast<const NMLISTVIEW*>(pHeader);
    if (m_settingTicks || !(change->uChanged & LVIF_STATE) || change->iItem < 0)
        return;
    if ((change->uNewState & ~change->uOldState & LVIS_FOCUSED) && ::GetFocus() == m_processList.GetSafeHwnd())
        ShowFocusTip();
}

// Under the pointer the list shows its own tip, with the row's whole path,
// its hidden characters as marks.
void CCallBackListForm::OnListGetInfoTip(NMHDR* pHeader, LRESULT*)
{
    NMLVGETINFOTIPW* tip = reinterpret_cast<NMLVGETINFOTIPW*>(pHeader);
    if (tip->iItem < 0 || static_cast<size_t>(tip->iItem) >= m_processes.size() || !tip->pszText || tip->cchTextMax <= 0)
        return;
    HideFocusTip();
    const CString& path = m_processes[static_cast<size_t>(tip->iItem)].ImageName;
    const CString text = VisibleTextWithin(path.GetString(), path.GetLength(), tip->cchTextMax - 1);
    wcsncpy(tip->pszText, text.GetString(), static_cast<size_t>(tip->cchTextMax));
    tip->pszText[tip->cchTextMax - 1] = L'\0';
}

void CCallBackListForm::OnListSetFocus(NMHDR*, LRESULT*)
{
    ShowFocusTip();
}

void CCallBackListForm::OnListKillFocus(NMHDR*, LRESULT*)
{
    HideFocusTip();
}

// A click moves the focus too; the pointer's tip is the list's own then.
void CCallBackListForm::ShowFocusTip()
{
    if (m_answered)
        return;
    if (::GetKeyState(VK_LBUTTON) < 0 || ::GetKeyState(VK_RBUTTON) < 0) {
        HideFocusTip();
        return;
    }
    HWND hList = m_processList.GetSafeHwnd();
    const int row = static_cast<int>(m_processList.SendMessage(LVM_GETNEXTITEM, static_cast<WPARAM>(-1), MAKELPARAM(LVNI_FOCUSED, 0)));
    if (row < 0 || static_cast<size_t>(row) >= m_processes.size()) {
        HideFocusTip();
        return;
    }
    if (!m_focusTip) {
        m_focusTip = ::CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_NOPREFIX | TTS_ALWAYSTIP,
                                       CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hWnd, nullptr,
                                       AfxGetInstanceHandle(), nullptr);
        if (!m_focusTip)
            return;
        TTTOOLINFOW tool{};
        tool.cbSize = sizeof(tool);
        tool.hwnd = m_hWnd;
        tool.uId = reinterpret_cast<UINT_PTR>(hList);
        tool.uFlags = TTF_IDISHWND | TTF_TRACK | TTF_ABSOLUTE;
        tool.lpszText = const_cast<LPWSTR>(L"");
        ::SendMessageW(m_focusTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        ::SendMessageW(m_focusTip, TTM_SETMAXTIPWIDTH, 0, 600);
    }
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = m_hWnd;
    tool.uId = reinterpret_cast<UINT_PTR>(hList);
    if (row != m_focusTipRow) {
        const CString& path = m_processes[static_cast<size_t>(row)].ImageName;
        const CString text = VisibleText(path.GetString(), path.GetLength());
        tool.lpszText = const_cast<LPWSTR>(text.GetString());
        ::SendMessageW(m_focusTip, TTM_UPDATETIPTEXTW, 0, reinterpret_cast<LPARAM>(&tool));
        m_focusTipRow = row;
    }
    // Below the row's name, where it does not hide the row itself.
    RECT cell{};
    cell.top = kNameColumn;
    cell.left = LVIR_LABEL;
    m_processList.SendMessage(LVM_GETSUBITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&cell));
    POINT at{cell.left, cell.bottom + 2};
    ::ClientToScreen(hList, &at);
    ::SendMessageW(m_focusTip, TTM_TRACKPOSITION, 0, MAKELPARAM(at.x, at.y));
    ::SendMessageW(m_focusTip, TTM_TRACKACTIVATE, TRUE, reinterpret_cast<LPARAM>(&tool));
}

void CCallBackListForm::HideFocusTip()
{
    if (!m_focusTip)
        return;
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof(tool);
    tool.hwnd = m_hWnd;
    tool.uId = reinterpret_cast<UINT_PTR>(m_processList.GetSafeHwnd());
    ::SendMessageW(m_focusTip, TTM_TRACKACTIVATE, FALSE, reinterpret_cast<LPARAM>(&tool));
}

bool CCallBackListForm::IsOwnHeader(const NMHDR* pHeader) const
{
    return pHeader->hwndFrom && pHeader->hwndFrom == reinterpret_cast<HWND>(m_processList.SendMessage(LVM_GETHEADER));
}

void CCallBackListForm::OnHeaderBeginTrack(NMHDR* pHeader, LRESULT*)
{
    if (IsOwnHeader(pHeader))
        m_trackingColumn = true;
}

// Once the divider is let go, or double-clicked for the list to size the
// column: the width is final by the time the posted message is taken.
void CCallBackListForm::OnHeaderEndTrack(NMHDR* pHeader, LRESULT*)
{
    if (!IsOwnHeader(pHeader))
        return;
    m_trackingColumn = false;
    if (!m_refitPosted)
        m_refitPosted = PostMessage(kRefitNamesMessage) != FALSE;
}

// A width set at once (a divider's double click, the keyboard): fitted now.
void CCallBackListForm::OnHeaderItemChanged(NMHDR* pHeader, LRESULT*)
{
    const NMHEADERW* change = reinterpret_cast<const NMHEADERW*>(pHeader);
    if (!IsOwnHeader(pHeader) || m_trackingColumn || change->iItem != kNameColumn || !change->pitem ||
        !(change->pitem->mask & HDI_WIDTH))
        return;
    if (!m_refitPosted)
        m_refitPosted = PostMessage(kRefitNamesMessage) != FALSE;
}

// The names are fitted again to the column's new width, wider or narrower.
LRESULT CCallBackListForm::OnRefitNames(WPARAM, LPARAM)
{
    m_refitPosted = false;
    const int width = NameColumnWidth();
    if (m_answered || width <= 0 || width == m_fittedWidth)
        return 0;
    m_fittedWidth = width;
    const handles::WindowDC dc(m_processList.GetSafeHwnd());
    const handles::SelectedObject listFont(dc.get(), reinterpret_cast<HGDIOBJ>(m_processList.SendMessage(WM_GETFONT)));
    const int rows = std::min(m_processList.GetItemCount(), static_cast<int>(m_processes.size()));
    m_processList.SendMessage(WM_SETREDRAW, FALSE);
    for (int row = 0; row < rows; ++row)
        SetFittedName(dc.get(), row, width);
    m_processList.SendMessage(WM_SETREDRAW, TRUE);
    m_processList.Invalidate();
    return 0;
}

void __stdcall GreyListCallBack(_CHECK_LIST_ENTRY** entries, unsigned long count)
{
    if (!entries || count == 0)
        return;

    // The batch's one copy: the dialog takes these records over and hands
    // them back; nothing copies them again.
    std::vector<CheckProcessInfo> listedProcesses;
    listedProcesses.reserve(count);
    for (unsigned long i = 0; i < count; ++i) {
        const _CHECK_LIST_ENTRY& entry = *entries[i];
        CheckProcessInfo checkProcessInfo;
        checkProcessInfo.Deny = DenyByte(entry);
        checkProcessInfo.ProcessId = entry.ProcessInfo->ProcessId;
        const wchar_t* path = entry.ProcessInfo->ImagePath;
        const size_t pathLength = wcsnlen(path, sizeof(entry.ProcessInfo->ImagePath) / sizeof(wchar_t));
        checkProcessInfo.ImageName = CString(path, static_cast<int>(pathLength));
        listedProcesses.push_back(std::move(checkProcessInfo));
    }

    // Asked of the application object, since this runs on the library's
    // thread: the prompt is shown on that worker thread on purpose, not
    // marshalled to the main one. Without a main window (none yet, or it has been closed) no
    // dialog is shown and every entry gets its incoming flag back, as 0 or 1.
    // Only the main window's handle is taken: its object belongs to the main
    // thread, which may be destroying it right now.
    CWinApp* app = AfxGetApp();
    HWND hMainWnd = app ? app->GetMainWndHandle() : nullptr;
    if (hMainWnd && ::IsWindow(hMainWnd)) {
        CWndRef parent(hMainWnd);
        CCallBackListForm callBackGreyDlg(std::move(listedProcesses), &parent);
        callBackGreyDlg.DoModal();
        listedProcesses = std::move(callBackGreyDlg.GetProcesses());
    }

    // Every entry is written, changed or not; records indexed with range checks.
    for (unsigned long j = 0; j < count; ++j)
        entries[j]->Deny = listedProcesses.at(j).Deny;
}
