#include "greylist.h"

#include <cwchar>
#include <type_traits>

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

BEGIN_MESSAGE_MAP(CCallBackListForm, CDialog)
    ON_BN_CLICKED(IDC_UNCHECK_ALL, &CCallBackListForm::OnBnClickedUncheckAll)
    ON_WM_TIMER()
END_MESSAGE_MAP()

CCallBackListForm::CCallBackListForm(std::vector<CheckProcessInfo> processes, CWnd* pParent)
    : CDialog(IDD_GREYLIST, pParent), m_timerId(0), m_secondsLeft(kCountdownSeconds), m_processes(processes), m_secondsText(L"")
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
    FillProcessList(m_processes);
    return TRUE;
}

void CCallBackListForm::FillProcessList(std::vector<CheckProcessInfo> processes)
{
    CRect rect;
    m_processList.GetClientRect(&rect);
    const int unit = rect.Width() / 10;

    m_processList.SetExtendedStyle(LVS_EX_FULLROWSELECT | LVS_EX_CHECKBOXES | LVS_EX_GRIDLINES);
    m_processList.InsertColumn(0, L"Deny", LVCFMT_LEFT, unit);
    m_processList.InsertColumn(1, L"PID", LVCFMT_LEFT, unit);
    m_processList.InsertColumn(2, L"Image name", LVCFMT_LEFT, 5 * unit);

    int index = 0;
    for (const CheckProcessInfo& process : processes) {
        CString strPID;
        strPID.Format(L"%u", static_cast<unsigned int>(process.ProcessId));

        // The Deny column shows only the check box, so its text stays empty.
        LVITEMW li{};
        li.mask = LVIF_TEXT | LVIF_PARAM | LVIF_COLUMNS;
        li.iItem = index;
        li.iSubItem = 0;
        li.pszText = const_cast<LPWSTR>(L"");
        li.lParam = 0;
        li.cColumns = 0;
        m_processList.InsertItem(&li);

        m_processList.SetItemText(index, 1, strPID);
        m_processList.SetItemText(index, 2, process.ImageName);
        m_processList.SetCheck(index, process.Deny);
        ++index;
    }
}

void CCallBackListForm::OnTimer(UINT_PTR nIDEvent)
{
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

void CCallBackListForm::OnOK()
{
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
    for (int i = 0; i < rows; ++i)
        m_processList.SetCheck(i, FALSE);
}

void __stdcall GreyListCallBack(_CHECK_LIST_ENTRY** entries, unsigned long count)
{
    if (!entries || count == 0)
        return;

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
        listedProcesses.push_back(checkProcessInfo);
    }

    // Asked of the application object, since this runs on the library's
    // thread. Without a main window (none yet, or it has been closed) no
    // dialog is shown and every entry gets its incoming flag back, as 0 or 1.
    // Only the main window's handle is taken: its object belongs to the main
    // thread, which may be destroying it right now.
    CWinApp* app = AfxGetApp();
    HWND hMainWnd = app ? app->GetMainWndHandle() : nullptr;
    if (hMainWnd && ::IsWindow(hMainWnd)) {
        CWnd parent;
        parent.m_hWnd = hMainWnd;
        {
            CCallBackListForm callBackGreyDlg(listedProcesses, &parent);
            callBackGreyDlg.DoModal();
            listedProcesses = callBackGreyDlg.GetProcesses();
        }
        parent.m_hWnd = nullptr;
    }

    for (unsigned long j = 0; j < count; ++j)
        entries[j]->Deny = listedProcesses.at(j).Deny;
}
