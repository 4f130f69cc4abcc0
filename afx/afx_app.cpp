#include "afx_app.h"

namespace {
// The only global state: set by the application object's constructor.
std::atomic<CWinApp*> g_app{nullptr};
}  // namespace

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

CMainWndSlot& CMainWndSlot::operator=(CWnd* pWnd)
{
    // Cleared first: a reader never pairs the new window with the old handle.
    m_hWnd.store(nullptr);
    m_pWnd.store(pWnd);
    m_hWnd.store(pWnd ? pWnd->GetSafeHwnd() : nullptr);
    return *this;
}

void CMainWndSlot::HandleChanged(const CWnd* pWnd, HWND hWnd)
{
    if (pWnd && m_pWnd.load() == pWnd)
        m_hWnd.store(hWnd);
}

bool CMainWndSlot::Forget(const CWnd* pWnd)
{
    CWnd* expected = const_cast<CWnd*>(pWnd);
    if (!m_pWnd.compare_exchange_strong(expected, nullptr))
        return false;
    m_hWnd.store(nullptr);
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

CWinApp::CWinApp(LPCWSTR lpszAppName) : m_hInstance(::GetModuleHandleW(nullptr)), m_strAppName(lpszAppName)
{
    g_app.store(this);
}

CWinApp::~CWinApp()
{
    CWinApp* expected = this;
    g_app.compare_exchange_strong(expected, nullptr);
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
    return g_app.load();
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
