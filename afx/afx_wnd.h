// Windows as objects. The object of a window is found from the window itself
// (the dialog's DWLP_USER, or its parent's for a bound control), never from
// a process-wide table.
#pragma once

#include "afx_gdi.h"
#include "afx_msgmap.h"
#include "afx_string.h"

#include <commctrl.h>

#include <memory>
#include <vector>

class CWnd;

// What learns of a window's handle and of its end: the application's
// main-window slot, which sets itself on the window it holds. The window
// calls up through this alone, so it imports nothing above it.
class CWndWatch {
public:
    // `pWnd` got the handle `hWnd`, or lost its handle (null).
    virtual void HandleChanged(const CWnd* pWnd, HWND hWnd) = 0;
    // `pWnd`'s window has been destroyed.
    virtual void WindowGone(CWnd* pWnd) = 0;
    // `pWnd` itself is being destroyed: the watch must let go of it.
    virtual void ObjectGone(CWnd* pWnd) = 0;
    virtual ~CWndWatch() = default;
};

class CDataExchange {
public:
    CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate) : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}
    CDataExchange(const CDataExchange&) = delete;
    CDataExchange& operator=(const CDataExchange&) = delete;
    ~CDataExchange() = default;

    // The control's window, or null (and the exchange marked failed).
    HWND PrepareCtrl(int nIDC);
    void Fail() { m_bFailed = TRUE; }

    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
    BOOL m_bFailed = FALSE;
};

class CWnd : public CCmdTarget {
    DECLARE_DYNAMIC(CWnd)
public:
    CWnd();
    ~CWnd() override;
    // A window has one object: a copy would route its messages twice.
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND m_hWnd = nullptr;

    HWND GetSafeHwnd() const { return m_hWnd; }
    operator HWND() const { return m_hWnd; }

    // Takes a child control's window without routing its messages (a
    // subclassed list view runs at half speed under Wine); the control lets
    // go of it when this window is destroyed.
    void BindControl(CWnd& control, HWND hCtrl);
    static CWnd* FromHandlePermanent(HWND hWnd);

    // The one watch of this window (the main-window slot), or null.
    void SetWatch(CWndWatch* pWatch) { m_pWatch = pWatch; }
    CWndWatch* GetWatch() const { return m_pWatch; }

    // The layers above this one, which it never imports, register here: the
    // dialog layer how it finds a dialog's object, and the application
    // object itself, which takes the commands no window handled.
    typedef CWnd* (*DialogLookup)(HWND hWnd);
    static void SetDialogLookup(DialogLookup lookup);
    static void SetApplication(CCmdTarget* pApp);
    // Unregisters `pApp` if it is the one registered.
    static void ForgetApplication(CCmdTarget* pApp);
    static CCmdTarget* GetApplication();

    // Thin wrappers over the window's API.
    void SetWindowText(LPCWSTR lpszString) { ::SetWindowTextW(m_hWnd, lpszString); }
    int GetWindowText(LPWSTR lpszBuffer, int nMaxCount) const
    {
        return ::GetWindowTextW(m_hWnd, lpszBuffer, nMaxCount);
    }
    int GetWindowTextLength() const { return ::GetWindowTextLengthW(m_hWnd); }
    void SetDlgItemText(int nID, LPCWSTR lpszString) { ::SetDlgItemTextW(m_hWnd, nID, lpszString); }
    CWnd* GetDlgItem(int nID) const;
    void GetDlgItem(int nID, HWND* phWnd) const { *phWnd = ::GetDlgItem(m_hWnd, nID); }
    int GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
    void GetClientRect(LPRECT lpRect) const { ::GetClientRect(m_hWnd, lpRect); }
    void GetWindowRect(LPRECT lpRect) const { ::GetWindowRect(m_hWnd, lpRect); }
    HICON SetIcon(HICON hIcon, BOOL bBigIcon)
    {
        return reinterpret_cast<HICON>(
            SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
    }
    HICON GetIcon(BOOL bBigIcon) const
    {
        return reinterpret_cast<HICON>(SendMessage(WM_GETICON, bBigIcon ? ICON_BIG : ICON_SMALL, 0));
    }
    CMenu* GetSystemMenu(BOOL bRevert);
    BOOL IsIconic() const { return ::IsIconic(m_hWnd); }
    BOOL IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
    BOOL IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
    BOOL EnableWindow(BOOL bEnable = TRUE) { return ::EnableWindow(m_hWnd, bEnable); }
    BOOL ShowWindow(int nCmdShow) { return ::ShowWindow(m_hWnd, nCmdShow); }
    BOOL DestroyWindow() { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }
    void Invalidate(BOOL bErase = TRUE) { ::InvalidateRect(m_hWnd, nullptr, bErase); }
    void UpdateWindow() { ::UpdateWindow(m_hWnd); }
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return ::PostMessageW(m_hWnd, message, wParam, lParam);
    }
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse, TIMERPROC lpfnTimer)
    {
        return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
    }
    BOOL KillTimer(UINT_PTR nIDEvent) { return ::KillTimer(m_hWnd, nIDEvent); }

    // FALSE: towards the controls; TRUE: from them. FALSE when a control is missing.
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);
    virtual void DoDataExchange(CDataExchange* pDX);

    // Lets the message being handled take the system's default handling.
    LRESULT Default();

    // Default handlers; classes that map these messages call them for the
    // system's behaviour. Not virtual: a map entry calls them by name.
    void OnTimer(UINT_PTR nIDEvent);
    void OnSysCommand(UINT nID, LPARAM lParam);
    void OnSize(UINT nType, int cx, int cy);
    void OnShowWindow(BOOL bShow, UINT nStatus);
    void OnActivate(UINT nState, CWnd* pWndOther, BOOL bMinimized);
    void OnPaint();
    HCURSOR OnQueryDragIcon();

    // Used by the window procedures: offers a message to the maps (and an
    // unhandled command to the application); TRUE when it needs no default.
    BOOL RouteMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult, bool dialog);
    // The window is gone: forget it, and stop being the main window.
    void WindowGone();

protected:
    // A window's own handle changes (create, attach, destroy) go through
    // here, so that the application publishes its main window's handle.
    // Control bindings and CWndRef set m_hWnd directly; neither is ever the
    // application's main-window object.
    void SetHandle(HWND hWnd);

    DECLARE_MESSAGE_MAP()

private:
    struct CurrentMessage {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        bool dialog;
        bool wantsDefault;
        bool defaultDone;
        LRESULT defaultResult;
    };

    void UnbindControls();

    CurrentMessage* m_pCurrentMsg = nullptr;
    std::vector<CWnd*> m_boundControls;
    CWnd* m_pBoundTo = nullptr;
    CWndWatch* m_pWatch = nullptr;
    CMenu m_systemMenu;
    // Plain wrappers for GetDlgItem over children that have no object.
    mutable std::vector<std::unique_ptr<CWnd>> m_childWrappers;
};

// A window that this code does not own, such as another thread's, as a CWnd
// for the framework's calls (a dialog's owner): it neither routes the
// window's messages nor destroys or detaches it.
class CWndRef : public CWnd {
public:
    explicit CWndRef(HWND hWnd) { m_hWnd = hWnd; }
    ~CWndRef() override { m_hWnd = nullptr; }
    CWndRef(const CWndRef&) = delete;
    CWndRef& operator=(const CWndRef&) = delete;
};

// Binds a control to a member once: the member takes the control's window.
void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl);
void DDX_Text(CDataExchange* pDX, int nIDC, CString& value);
