#include "afx_app.h"

IMPLEMENT_DYNAMIC(CWinThread, CCmdTarget)
IMPLEMENT_DYNAMIC(CWinApp, CWinThread)
IMPLEMENT_DYNAMIC(CWinAppEx, CWinApp)

BEGIN_MESSAGE_MAP(CWinApp, CWinThread)
END_MESSAGE_MAP()

CWinThread::CWinThread() : m_nThreadID(::GetCurrentThreadId()) {}

CWinThread::~CWinThread() = default;

BOOL CWinThread::InitInstance()
{
    return FALSE;
}

int CWinThread::ExitInstance()
{
    return m_nExitCode;
}

int CWinThread::Run()
{
    m_bRunning = true;
    MSG msg;
    for (;;) {
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            m_nExitCode = static_cast<int>(msg.wParam);
            break;
        }
        if (got == -1) {
            m_nExitCode = -1;
            break;
        }
        CWnd* mainWnd = GetMainWnd();
        HWND hMain = mainWnd ? mainWnd->GetSafeHwnd() : nullptr;
        if (hMain && ::IsDialogMessageW(hMain, &msg))
            continue;
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    m_bRunning = false;
    return ExitInstance();
}

CMainWndSlot::~CMainWndSlot()
{
    if (CWnd* pWnd = m_pWnd.load())
        if (pWnd->GetWatch() == this)
            pWnd->SetWatch(nullptr);
}

CMainWndSlot& CMainWndSlot::operator=(CWnd* pWnd)
{
    // Cleared first: a reader never pairs the new window with the old handle.
    m_hWnd.store(nullptr);
    CWnd* const old = m_pWnd.exchange(pWnd);
    if (old && old != pWnd && old->GetWatch() == this)
        old->SetWatch(nullptr);
    if (pWnd)
        pWnd->SetWatch(this);
    m_hWnd.store(pWnd ? pWnd->GetSafeHwnd() : nullptr);
    return *this;
}

void CMainWndSlot::HandleChanged(const CWnd* pWnd, HWND hWnd)
{
    if (pWnd && m_pWnd.load() == pWnd)
        m_hWnd.store(hWnd);
}

void CMainWndSlot::WindowGone(CWnd* pWnd)
{
    m_owner.MainWindowGone(pWnd);
}

bool CMainWndSlot::Forget(CWnd* pWnd)
{
    CWnd* expected = pWnd;
    if (!m_pWnd.compare_exchange_strong(expected, nullptr))
        return false;
    m_hWnd.store(nullptr);
    if (pWnd->GetWatch() == this)
        pWnd->SetWatch(nullptr);
    return true;
}

void CWinThread::MainWindowGone(CWnd* pWnd)
{
    if (!m_pMainWnd.Forget(pWnd))
        return;
    // Without a main window the application's own loop has nothing left to run.
    if (m_bRunning && ::GetCurrentThreadId() == m_nThreadID)
        ::PostQuitMessage(0);
}

// The one application object is the framework's one global, kept by the
// window layer, to which it routes the commands no window handled.
CWinApp::CWinApp(LPCWSTR lpszAppName) : m_hInstance(::GetModuleHandleW(nullptr)), m_strAppName(lpszAppName)
{
    CWnd::SetApplication(this);
}

CWinApp::~CWinApp()
{
    CWnd::ForgetApplication(this);
}

BOOL CWinApp::InitInstance()
{
    return TRUE;
}

HICON CWinApp::LoadIcon(UINT nIDResource) const
{
    return ::LoadIconW(m_hInstance, MAKEINTRESOURCEW(nIDResource));
}

void CWinApp::SetRegistryKey(LPCWSTR lpszRegistryKey)
{
    m_strRegistryKey = lpszRegistryKey;
}

void CWinApp::OnHelp() {}

CWinAppEx::CWinAppEx(BOOL bResourceSmartUpdate) : m_bResourceSmartUpdate(bResourceSmartUpdate) {}

CWinAppEx::~CWinAppEx() = default;

CWinApp* AfxGetApp()
{
    // Only a CWinApp registers itself.
    return static_cast<CWinApp*>(CWnd::GetApplication());
}

HINSTANCE AfxGetInstanceHandle()
{
    CWinApp* app = AfxGetApp();
    return app ? app->m_hInstance : ::GetModuleHandleW(nullptr);
}

HINSTANCE AfxGetResourceHandle()
{
    return AfxGetInstanceHandle();
}

void AfxEnableControlContainer()
{
    if (CWinApp* app = AfxGetApp())
        app->m_bControlContainer = true;
}

BOOL AfxIsControlContainerEnabled()
{
    CWinApp* app = AfxGetApp();
    return app && app->m_bControlContainer;
}

int AfxWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int)
{
    CWinApp* app = AfxGetApp();
    if (!app)
        return -1;
    app->m_hInstance = hInstance;
    if (!app->InitInstance())
        return app->ExitInstance();
    return app->Run();
}
