// The application object, its thread and the program's entry.
#pragma once

#include "afx_wnd.h"

#include <atomic>

// The framework's standard Help command.
#define ID_HELP 0xE146

class CWinThread : public CCmdTarget {
    DECLARE_DYNAMIC(CWinThread)
public:
    CWinThread();
    ~CWinThread() override;

    // Read from other threads (the verdict callback's owner), so atomic.
    std::atomic<CWnd*> m_pMainWnd{nullptr};
    CWnd* GetMainWnd() const { return m_pMainWnd.load(); }

    virtual BOOL InitInstance();
    virtual int ExitInstance();
    virtual int Run();

    // The main window's handle, for another thread. Once MainWindowGone has
    // returned no reader is still inside the window object, so a handle read
    // here never comes from an object that is being destroyed.
    HWND GetMainWndHandle();

    // The main window has been destroyed: it no longer is the main window.
    void MainWindowGone(CWnd* pWnd);

protected:
    DWORD m_nThreadID;
    int m_nExitCode = 0;
    bool m_bRunning = false;

private:
    std::atomic<int> m_mainWndReaders{0};
};

class CWinApp : public CWinThread {
    DECLARE_DYNAMIC(CWinApp)
public:
    explicit CWinApp(LPCWSTR lpszAppName = nullptr);
    ~CWinApp() override;

    HINSTANCE m_hInstance;
    CString m_strAppName;

    BOOL InitInstance() override;

    HICON LoadIcon(UINT nIDResource) const;
    // Only the name is kept: nothing is read from or written to the registry.
    void SetRegistryKey(LPCWSTR lpszRegistryKey);
    const CString& GetRegistryKey() const { return m_strRegistryKey; }

    // ID_HELP. There is no help content, so there is nothing to open.
    void OnHelp();

    bool m_bControlContainer = false;

    DECLARE_MESSAGE_MAP()

private:
    CString m_strRegistryKey;
};

class CWinAppEx : public CWinApp {
    DECLARE_DYNAMIC(CWinAppEx)
public:
    explicit CWinAppEx(BOOL bResourceSmartUpdate = FALSE);
    ~CWinAppEx() override;

    BOOL m_bResourceSmartUpdate;
};

// The one application object, or null before it is built.
CWinApp* AfxGetApp();
HINSTANCE AfxGetInstanceHandle();
HINSTANCE AfxGetResourceHandle();
// No controls are hosted here; this only records that support was asked for.
void AfxEnableControlContainer();
BOOL AfxIsControlContainerEnabled();

int AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);
