// The application object, its thread and the program's entry.
#pragma once

#include "afx_wnd.h"

#include <atomic>

// The framework's standard Help command.
#define ID_HELP 0xE146

class CWinThread;

// The application's main window, set on the main thread. Its handle is
// published with it, and again when the window gets or loses its handle (the
// slot watches the window it holds), so that another thread (the verdict
// callback's owner) reads a handle and never touches the object, which the
// main thread may be destroying.
class CMainWndSlot : public CWndWatch {
public:
    explicit CMainWndSlot(CWinThread& owner) : m_owner(owner) {}
    ~CMainWndSlot() override;
    CMainWndSlot(const CMainWndSlot&) = delete;
    CMainWndSlot& operator=(const CMainWndSlot&) = delete;

    CMainWndSlot& operator=(CWnd* pWnd);
    operator CWnd*() const { return m_pWnd.load(); }
    CWnd* load() const { return m_pWnd.load(); }
    CWnd* operator->() const { return m_pWnd.load(); }

    HWND Handle() const { return m_hWnd.load(); }
    void HandleChanged(const CWnd* pWnd, HWND hWnd) override;
    void WindowGone(CWnd* pWnd) override;
    void ObjectGone(CWnd* pWnd) override { Forget(pWnd); }
    // Makes `pWnd` no longer the main window; false when it was not.
    bool Forget(CWnd* pWnd);

private:
    CWinThread& m_owner;
    std::atomic<CWnd*> m_pWnd{nullptr};
    std::atomic<HWND> m_hWnd{nullptr};
};

class CWinThread : public CCmdTarget {
    DECLARE_DYNAMIC(CWinThread)
public:
    CWinThread();
    ~CWinThread() override;
    CWinThread(const CWinThread&) = delete;
    CWinThread& operator=(const CWinThread&) = delete;

    CMainWndSlot m_pMainWnd{*this};
    CWnd* GetMainWnd() const { return m_pMainWnd.load(); }

    virtual BOOL InitInstance();
    virtual int ExitInstance();
    virtual int Run();

    // The main window's handle, for any thread.
    HWND GetMainWndHandle() const { return m_pMainWnd.Handle(); }

    // The main window has been destroyed: it no longer is the main window.
    void MainWindowGone(CWnd* pWnd);

protected:
    DWORD m_nThreadID;
    int m_nExitCode = 0;
    bool m_bRunning = false;
};

class CWinApp : public CWinThread {
    DECLARE_DYNAMIC(CWinApp)
public:
    explicit CWinApp(LPCWSTR lpszAppName = nullptr);
    ~CWinApp() override;
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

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
    CWinAppEx(const CWinAppEx&) = delete;
    CWinAppEx& operator=(const CWinAppEx&) = delete;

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
