#include "greylist.h"

#include "path_text.h"
#include "unique_any.h"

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
const UINT g_answerMessage = ::RegisterWindowMessageW(L"KorvelGUI.AnswerPrompt");
// Any process on the desktop can post a registered message; only this one
// can set this. Set once the console asks its prompts to answer, as it ends.
std::atomic<bool> g_answersAsked{false};
}  // namespace

BEGIN_MESSAGE_MAP(CCallBackListForm, CDialog)
    ON_BN_CLICKED(IDC_UNCHECK_ALL, &CCallBackListForm::OnBnClickedUncheckAll)
    ON_WM_TIMER()
    ON_MESSAGE(kShownMessage, &CCallBackListForm::OnShown)
    ON_MESSAGE(CProcessList::kTicksSpreadMessage, &CCallBackListForm::OnTicksSpread)
    ON_MESSAGE(CProcessList::kRefitNamesMessage, &CCallBackListForm::OnRefitNames)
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
    : CDialog(IDD_GREYLIST, pParent), m_timerId(0), m_secondsLeft(kCountdownSeconds), m_processes(std::move(processes)),
      m_secondsText(L"")
{
    m_secondsText.Format(L"%u", m_secondsLeft);
}

CCallBackListForm::~CCallBackListForm() = default;

void CCallBackListForm::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_PROCESS_LIST, m_processList.Control());
    DDX_Text(pDX, IDC_SECONDS_LEFT, m_secondsText);
}

BOOL CCallBackListForm::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_timerId = SetTimer(kCountdownTimerId, kCountdownPeriodMs, nullptr);
    FitCountdownLine();
    m_processList.Fill(m_hWnd);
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
        const handles::SelectedObject font(dc.get(),
                                           reinterpret_cast<HGDIOBJ>(::SendMessageW(hSeconds, WM_GETFONT, 0, 0)));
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
    m_processList.Close();
    KillTimer(m_timerId);
    UpdateData(TRUE);
    const std::vector<bool> ticks = m_processList.Ticks();
    for (size_t i = 0; i < ticks.size(); ++i)
        m_processes.at(i).Deny = ticks[i];
    CDialog::OnOK();
}

// Every way out keeps the ticks: Esc and the close box end like OK.
void CCallBackListForm::OnCancel()
{
    OnOK();
}

void CCallBackListForm::OnBnClickedUncheckAll()
{
    m_processList.UncheckAll();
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
// the prompt and the console flash until the prompt is active. A minimised
// console comes back without being activated: SW_RESTORE would activate it,
// on its own thread and after this, and take the activation from the prompt.
void CCallBackListForm::ComeForward()
{
    HWND hOwner = ::GetWindow(m_hWnd, GW_OWNER);
    if (hOwner && ::IsIconic(hOwner))
        ::ShowWindowAsync(hOwner, SW_SHOWNOACTIVATE);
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
    m_processList.OnKeyDown(pHeader);
}

void CCallBackListForm::OnListItemChanging(NMHDR* pHeader, LRESULT* pResult)
{
    m_processList.OnItemChanging(pHeader, pResult);
}

void CCallBackListForm::OnListItemChanged(NMHDR* pHeader, LRESULT*)
{
    m_processList.OnItemChanged(pHeader);
}

void CCallBackListForm::OnListGetInfoTip(NMHDR* pHeader, LRESULT*)
{
    m_processList.OnGetInfoTip(pHeader);
}

void CCallBackListForm::OnListSetFocus(NMHDR*, LRESULT*)
{
    m_processList.OnSetFocus();
}

void CCallBackListForm::OnListKillFocus(NMHDR*, LRESULT*)
{
    m_processList.OnKillFocus();
}

void CCallBackListForm::OnHeaderBeginTrack(NMHDR* pHeader, LRESULT*)
{
    m_processList.OnHeaderBeginTrack(pHeader);
}

void CCallBackListForm::OnHeaderEndTrack(NMHDR* pHeader, LRESULT*)
{
    m_processList.OnHeaderEndTrack(pHeader);
}

void CCallBackListForm::OnHeaderItemChanged(NMHDR* pHeader, LRESULT*)
{
    m_processList.OnHeaderItemChanged(pHeader);
}

LRESULT CCallBackListForm::OnTicksSpread(WPARAM, LPARAM)
{
    m_processList.OnTicksSpread();
    return 0;
}

LRESULT CCallBackListForm::OnRefitNames(WPARAM, LPARAM)
{
    m_processList.OnRefitNames();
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
