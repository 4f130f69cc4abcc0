#include "korvelguidlg.h"

#include "greylist.h"
#include "ostrel.h"
#include "resource.h"

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) {}

BEGIN_MESSAGE_MAP(CAboutDlg, CDialog)
END_MESSAGE_MAP()

CKorvelGUIDlg::CKorvelGUIDlg(CWnd* pParent)
    : CDialog(IDD_KORVELGUI_DIALOG, pParent), m_hIcon(AfxGetApp()->LoadIcon(IDR_MAINFRAME))
{
}

BEGIN_MESSAGE_MAP(CKorvelGUIDlg, CDialog)
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_INSTALL, &CKorvelGUIDlg::OnInstall)
    ON_BN_CLICKED(IDC_START, &CKorvelGUIDlg::OnStart)
    ON_BN_CLICKED(IDC_STOP, &CKorvelGUIDlg::OnStop)
    ON_BN_CLICKED(IDC_UNINSTALL, &CKorvelGUIDlg::OnUninstall)
    ON_BN_CLICKED(IDC_MONITOR_START, &CKorvelGUIDlg::OnMonitorStart)
    ON_BN_CLICKED(IDC_MONITOR_STOP, &CKorvelGUIDlg::OnMonitorStop)
    ON_BN_CLICKED(IDOK, &CKorvelGUIDlg::OnBnClickedOk)
    ON_BN_CLICKED(IDCANCEL, &CKorvelGUIDlg::OnBnClickedCancel)
END_MESSAGE_MAP()

BOOL CKorvelGUIDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    CMenu* pSysMenu = GetSystemMenu(FALSE);
    if (pSysMenu != nullptr) {
        CString strAboutMenu;
        strAboutMenu.LoadString(IDS_ABOUTBOX);
        if (!strAboutMenu.IsEmpty()) {
            pSysMenu->AppendMenu(MF_SEPARATOR);
            pSysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, strAboutMenu);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    RefreshStatus();

    return TRUE;
}

// The system keeps the low four bits of a system-menu command for itself, and
// its own commands start at 0xF000.
static_assert((IDM_ABOUTBOX & 0xFFF0) == IDM_ABOUTBOX, "IDM_ABOUTBOX must have its low four bits clear");
static_assert(IDM_ABOUTBOX < 0xF000, "IDM_ABOUTBOX must lie below the system's own commands");

void CKorvelGUIDlg::OnSysCommand(UINT nID, LPARAM lParam)
{
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        CDialog::OnSysCommand(nID, lParam);
    }
}

void CKorvelGUIDlg::OnPaint()
{
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

        int cxIcon = GetSystemMetrics(SM_CXICON);
        int cyIcon = GetSystemMetrics(SM_CYICON);
        CRect rect;
        GetClientRect(&rect);
        int x = (rect.Width() - cxIcon + 1) / 2;
        int y = (rect.Height() - cyIcon + 1) / 2;

        dc.DrawIcon(x, y, m_hIcon);
    } else {
        CDialog::OnPaint();
    }
}

HCURSOR CKorvelGUIDlg::OnQueryDragIcon()
{
    return static_cast<HCURSOR>(m_hIcon);
}

void CKorvelGUIDlg::RefreshStatus()
{
    unsigned long status = 0;
    CheckResult(GetStatus(&status));
    switch (status) {
    case 2:
        SetDlgItemText(IDC_STATUS, L"Status: Driver is started");
        break;
    case 1:
        SetDlgItemText(IDC_STATUS, L"Status: Driver is installed");
        break;
    case 0:
        // Spelt so on purpose: the text is fixed, misspelling and all.
        SetDlgItemText(IDC_STATUS, L"Status: Drver is not installed");
        break;
    default:
        break;
    }
}

bool CKorvelGUIDlg::CheckResult(unsigned long result)
{
    if (result == 0) {
        return true;
    }
    // One box for every failure, ownerless: fixed on purpose.
    ::MessageBoxW(nullptr, L"Error happened", L"Error", MB_OK);
    return false;
}

void CKorvelGUIDlg::OnInstall()
{
    CheckResult(Install());
    RefreshStatus();
}

void CKorvelGUIDlg::OnStart()
{
    CheckResult(Start());
    RefreshStatus();
}

void CKorvelGUIDlg::OnStop()
{
    CheckResult(Stop());
    RefreshStatus();
}

void CKorvelGUIDlg::OnUninstall()
{
    CheckResult(Uninstall());
    RefreshStatus();
}

void CKorvelGUIDlg::OnMonitorStart()
{
    CheckResult(Init(&GreyListCallBack));
}

void CKorvelGUIDlg::OnMonitorStop()
{
    CheckResult(Deinit());
}

void CKorvelGUIDlg::OnBnClickedOk()
{
    LetGoOfTheGate();
    OnOK();
}

// WM_CLOSE (a plain taskkill, the close box) arrives here as well.
void CKorvelGUIDlg::OnBnClickedCancel()
{
    LetGoOfTheGate();
    OnCancel();
}

// The console is ending: no batch may take this window as its owner from now
// on, an open prompt is answered with its ticks as Esc would answer it, and
// monitoring ends once the batch's verdicts have gone out, so that no
// decision is lost with the process. At the end nobody could read a box.
void CKorvelGUIDlg::LetGoOfTheGate()
{
    if (CWinApp* app = AfxGetApp())
        app->m_pMainWnd = nullptr;
    CCallBackListForm::AnswerPromptsOwnedBy(m_hWnd);
    Deinit();
}
