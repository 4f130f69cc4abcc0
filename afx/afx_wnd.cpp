#include "afx_wnd.h"

#include <algorithm>
#include <atomic>

namespace {
// The framework's only global state: the one application object (set by its
// constructor), and the dialog layer's lookup, a function that never changes
// once set. Both live here, in the lowest window layer, so that this layer
// is told of the layers above it instead of importing them.
std::atomic<CCmdTarget*> g_app{nullptr};
std::atomic<CWnd::DialogLookup> g_findDialog{nullptr};

void ReadWindowText(HWND hWnd, CString& rString)
{
    const int length = ::GetWindowTextLengthW(hWnd);
    if (length <= 0) {
        rString.Empty();
        return;
    }
    std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
    const int copied = ::GetWindowTextW(hWnd, &buffer[0], length + 1);
    rString = CString(buffer.c_str(), copied);
}
}  // namespace

IMPLEMENT_DYNAMIC(CWnd, CCmdTarget)

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::CWnd() = default;

CWnd::~CWnd()
{
    if (m_pWatch)
        m_pWatch->ObjectGone(this);
    if (m_pBoundTo) {
        auto& bound = m_pBoundTo->m_boundControls;
        bound.erase(std::remove(bound.begin(), bound.end(), this), bound.end());
    }
    UnbindControls();
}

void CWnd::BindControl(CWnd& control, HWND hCtrl)
{
    if (control.m_hWnd || control.m_pBoundTo)
        return;
    control.m_hWnd = hCtrl;
    control.m_pBoundTo = this;
    m_boundControls.push_back(&control);
}

void CWnd::UnbindControls()
{
    for (CWnd* control : m_boundControls) {
        control->m_hWnd = nullptr;
        control->m_pBoundTo = nullptr;
    }
    m_boundControls.clear();
}

void CWnd::SetHandle(HWND hWnd)
{
    m_hWnd = hWnd;
    if (m_pWatch)
        m_pWatch->HandleChanged(this, hWnd);
}

void CWnd::SetDialogLookup(DialogLookup lookup)
{
    g_findDialog.store(lookup);
}

void CWnd::SetApplication(CCmdTarget* pApp)
{
    g_app.store(pApp);
}

void CWnd::ForgetApplication(CCmdTarget* pApp)
{
    CCmdTarget* expected = pApp;
    g_app.compare_exchange_strong(expected, nullptr);
}

CCmdTarget* CWnd::GetApplication()
{
    return g_app.load();
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd)
{
    if (!hWnd)
        return nullptr;
    // No dialog object exists before the dialog layer has registered.
    const DialogLookup findDialog = g_findDialog.load();
    if (!findDialog)
        return nullptr;
    if (CWnd* dialog = findDialog(hWnd))
        return dialog;
    // A control bound to a member of its parent's object.
    if (CWnd* parent = findDialog(::GetParent(hWnd)))
        for (CWnd* control : parent->m_boundControls)
            if (control->m_hWnd == hWnd)
                return control;
    return nullptr;
}

BOOL CWnd::RouteMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult, bool dialog)
{
    CurrentMessage current{message, wParam, lParam, dialog, false, false, 0};
    CurrentMessage* const previous = m_pCurrentMsg;
    m_pCurrentMsg = &current;
    BOOL handled = DispatchToMaps(message, wParam, lParam, pResult);
    if (!handled && message == WM_COMMAND) {
        if (CCmdTarget* app = GetApplication())
            handled = app->DispatchToMaps(message, wParam, lParam, pResult);
    }
    m_pCurrentMsg = previous;
    return handled && !current.wantsDefault;
}

LRESULT CWnd::Default()
{
    CurrentMessage* const current = m_pCurrentMsg;
    if (!current || !m_hWnd)
        return 0;
    if (current->dialog) {
        // The dialog procedure will return FALSE and the dialog manager acts.
        current->wantsDefault = true;
        return 0;
    }
    // A window routed by a subclass procedure (tests' attached windows).
    if (!current->defaultDone) {
        current->defaultDone = true;
        current->defaultResult = ::DefSubclassProc(m_hWnd, current->message, current->wParam, current->lParam);
    }
    return current->defaultResult;
}

void CWnd::WindowGone()
{
    if (m_pWatch)
        m_pWatch->WindowGone(this);
    SetHandle(nullptr);
    m_childWrappers.clear();
    // The children went before their parent.
    UnbindControls();
}

void CWnd::OnTimer(UINT_PTR)
{
    Default();
}

void CWnd::OnSysCommand(UINT, LPARAM)
{
    Default();
}

void CWnd::OnSize(UINT, int, int)
{
    Default();
}

void CWnd::OnShowWindow(BOOL, UINT)
{
    Default();
}

void CWnd::OnActivate(UINT, CWnd*, BOOL)
{
    Default();
}

void CWnd::OnPaint()
{
    Default();
}

HCURSOR CWnd::OnQueryDragIcon()
{
    return reinterpret_cast<HCURSOR>(Default());
}

CWnd* CWnd::GetDlgItem(int nID) const
{
    HWND hChild = ::GetDlgItem(m_hWnd, nID);
    if (!hChild)
        return nullptr;
    if (CWnd* permanent = FromHandlePermanent(hChild))
        return permanent;
    for (const auto& wrapper : m_childWrappers)
        if (wrapper->m_hWnd == hChild)
            return wrapper.get();
    m_childWrappers.push_back(std::make_unique<CWnd>());
    m_childWrappers.back()->m_hWnd = hChild;
    return m_childWrappers.back().get();
}

CMenu* CWnd::GetSystemMenu(BOOL bRevert)
{
    HMENU hMenu = ::GetSystemMenu(m_hWnd, bRevert);
    m_systemMenu.m_hMenu = hMenu;
    return hMenu ? &m_systemMenu : nullptr;
}

BOOL CWnd::UpdateData(BOOL bSaveAndValidate)
{
    CDataExchange dx(this, bSaveAndValidate);
    DoDataExchange(&dx);
    return !dx.m_bFailed;
}

void CWnd::DoDataExchange(CDataExchange*) {}

HWND CDataExchange::PrepareCtrl(int nIDC)
{
    HWND hCtrl = m_pDlgWnd ? ::GetDlgItem(m_pDlgWnd->GetSafeHwnd(), nIDC) : nullptr;
    if (!hCtrl)
        Fail();
    return hCtrl;
}

void DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl)
{
    if (rControl.GetSafeHwnd())
        return;
    if (HWND hCtrl = pDX->PrepareCtrl(nIDC))
        pDX->m_pDlgWnd->BindControl(rControl, hCtrl);
}

void DDX_Text(CDataExchange* pDX, int nIDC, CString& value)
{
    HWND hCtrl = pDX->PrepareCtrl(nIDC);
    if (!hCtrl)
        return;
    if (pDX->m_bSaveAndValidate) {
        ReadWindowText(hCtrl, value);
    } else {
        ::SetWindowTextW(hCtrl, value);
    }
}
