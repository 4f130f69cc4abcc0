#include "afx_dialog.h"

#include "afx_app.h"
#include "unique_any.h"

namespace {
// Messages whose result the dialog procedure returns directly instead of
// through DWLP_MSGRESULT.
bool ReturnsResultDirectly(UINT message)
{
    switch (message) {
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
    case WM_INITDIALOG:
        return true;
    default:
        return false;
    }
}
// Centres a popup over its owner, or on the work area when it has none (or
// the owner is hidden or minimised), kept inside the work area.
void CenterOverOwner(HWND hWnd)
{
    if (::GetWindowLongW(hWnd, GWL_STYLE) & WS_CHILD)
        return;
    RECT work = {};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    RECT around = work;
    HWND owner = ::GetWindow(hWnd, GW_OWNER);
    if (owner && ::IsWindowVisible(owner) && !::IsIconic(owner))
        ::GetWindowRect(owner, &around);
    RECT rc = {};
    ::GetWindowRect(hWnd, &rc);
    const int width = rc.right - rc.left, height = rc.bottom - rc.top;
    int x = (around.left + around.right - width) / 2;
    int y = (around.top + around.bottom - height) / 2;
    if (x + width > work.right)
        x = work.right - width;
    if (y + height > work.bottom)
        y = work.bottom - height;
    if (x < work.left)
        x = work.left;
    if (y < work.top)
        y = work.top;
    ::SetWindowPos(hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

IMPLEMENT_DYNAMIC(CDialog, CWnd)

BEGIN_MESSAGE_MAP(CDialog, CWnd)
    ON_COMMAND(IDOK, &CDialog::OnOK)
    ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
END_MESSAGE_MAP()

namespace {

// How the window layer finds a dialog's object, which it cannot know.
CWnd* FindDialog(HWND hWnd)
{
    return CDialog::FromDialogHandle(hWnd);
}

}  // namespace

// Each dialog registers the lookup before it can have a window.
CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_nIDTemplate(nIDTemplate), m_pParentWnd(pParentWnd)
{
    SetDialogLookup(&FindDialog);
}

CDialog::CDialog(LPCWSTR lpszTemplateName, CWnd* pParentWnd) : m_pParentWnd(pParentWnd)
{
    SetDialogLookup(&FindDialog);
    if (IS_INTRESOURCE(lpszTemplateName))
        m_nIDTemplate = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(lpszTemplateName));
    else
        m_strTemplateName = lpszTemplateName;
}

CDialog::~CDialog()
{
    // Only reached with a live window if the object dies inside its own run.
    if (m_hWnd && ::IsWindow(m_hWnd))
        ::DestroyWindow(m_hWnd);
}

LPCWSTR CDialog::TemplateName() const
{
    return m_strTemplateName.IsEmpty() ? MAKEINTRESOURCEW(m_nIDTemplate) : m_strTemplateName.GetString();
}

HWND CDialog::ResolveOwner() const
{
    if (m_pParentWnd)
        return m_pParentWnd->GetSafeHwnd();
    // May run on another thread than the main window's: its object is only
    // compared, and its handle read from the published slot.
    CWinApp* app = AfxGetApp();
    if (!app || app->GetMainWnd() == this)
        return nullptr;
    HWND hMain = app->GetMainWndHandle();
    return hMain && ::IsWindow(hMain) ? hMain : nullptr;
}

INT_PTR CDialog::DoModal()
{
    m_bModalEnded = false;
    m_nModalResult = -1;

    HWND hOwner = ResolveOwner();
    bool ownerDisabled = false;
    // Across threads each of these waits until the owner's thread has taken
    // the messages; that thread must be pumping.
    if (hOwner && ::IsWindowEnabled(hOwner)) {
        ::EnableWindow(hOwner, FALSE);
        ownerDisabled = true;
    }

    handles::UniqueWindow dialog(::CreateDialogParamW(AfxGetResourceHandle(), TemplateName(), hOwner,
                                                      &CDialog::DialogProc, reinterpret_cast<LPARAM>(this)));
    if (!dialog) {
        if (ownerDisabled)
            ::EnableWindow(hOwner, TRUE);
        SetHandle(nullptr);
        return -1;
    }

    if (!m_bModalEnded && !(::GetWindowLongW(dialog.get(), GWL_STYLE) & WS_VISIBLE))
        ::ShowWindow(dialog.get(), SW_SHOWNORMAL);

    MSG msg;
    while (!m_bModalEnded) {
        const BOOL got = ::GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            // Leave the quit for the loop that owns it.
            ::PostQuitMessage(static_cast<int>(msg.wParam));
            m_nModalResult = -1;
            break;
        }
        if (got == -1) {
            m_nModalResult = -1;
            break;
        }
        // Before the dialog manager looks controls up by ID for a key or a click.
        if (msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN || msg.message == WM_LBUTTONDOWN)
            RestoreControlIds();
        if (!::IsDialogMessageW(dialog.get(), &msg)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }

    // Hide first and give the owner back its input before the window goes,
    // so activation returns to the owner and not to some other window.
    ::SetWindowPos(dialog.get(), nullptr, 0, 0, 0, 0,
                   SWP_HIDEWINDOW | SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOZORDER);
    if (ownerDisabled)
        ::EnableWindow(hOwner, TRUE);
    if (hOwner && ::GetActiveWindow() == dialog.get())
        ::SetActiveWindow(hOwner);
    dialog.reset();
    SetHandle(nullptr);
    return m_nModalResult;
}

void CDialog::EndDialog(int nResult)
{
    m_nModalResult = nResult;
    m_bModalEnded = true;
    // Wakes the modal loop if this came from outside a message of its own.
    if (m_hWnd)
        ::PostMessageW(m_hWnd, WM_NULL, 0, 0);
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

// Another program can rewrite a control's ID: SetWindowLongPtr takes a
// window handle cut to its low 16 bits as the current window with that
// index, in any process, and a program that keeps such cut handles of its
// own windows (seen: Wine's file manager, renumbering its MDI children as
// it closes) renumbers ours. A click would then carry an ID that no map
// knows, and the dialog manager would no longer find its default button.
// So the dialog keeps the IDs of its template and puts them back.
void CDialog::NoteControlIds()
{
    m_controlIds.clear();
    for (HWND child = ::GetWindow(m_hWnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT))
        m_controlIds.emplace_back(child, ::GetDlgCtrlID(child));
}

void CDialog::RestoreControlIds()
{
    for (const auto& control : m_controlIds)
        if (::IsWindow(control.first) && ::GetDlgCtrlID(control.first) != control.second)
            ::SetWindowLongPtrW(control.first, GWLP_ID, static_cast<LONG_PTR>(control.second));
}

bool CDialog::TemplateId(HWND control, int* id) const
{
    for (const auto& known : m_controlIds) {
        if (known.first == control) {
            *id = known.second;
            return true;
        }
    }
    return false;
}

// A notification from one of the controls names the control by the ID it
// was created with, whatever its ID reads now; and its handler finds every
// control under its own ID (a status line set by ID, say).
void CDialog::CorrectNotification(UINT message, WPARAM* wParam, LPARAM lParam)
{
    int id = 0;
    if (message == WM_COMMAND && lParam && TemplateId(reinterpret_cast<HWND>(lParam), &id)) {
        *wParam = MAKEWPARAM(static_cast<WORD>(id), HIWORD(*wParam));
        RestoreControlIds();
    } else if (message == WM_NOTIFY && lParam) {
        // A notice carries its sender's current ID: only one that differs
        // shows a renumbering (a list sends thousands of notices as it
        // fills, and a look at every control for each of them costs).
        NMHDR* header = reinterpret_cast<NMHDR*>(lParam);
        if (TemplateId(header->hwndFrom, &id) && header->idFrom != static_cast<UINT_PTR>(id)) {
            header->idFrom = static_cast<UINT_PTR>(id);
            RestoreControlIds();
        }
    }
}

CDialog* CDialog::FromDialogHandle(HWND hWnd)
{
    if (!hWnd || ::GetClassLongPtrW(hWnd, GCW_ATOM) != reinterpret_cast<ULONG_PTR>(WC_DIALOG))
        return nullptr;
    if (::GetWindowLongPtrW(hWnd, DWLP_DLGPROC) != reinterpret_cast<LONG_PTR>(&CDialog::DialogProc))
        return nullptr;
    return reinterpret_cast<CDialog*>(::GetWindowLongPtrW(hWnd, DWLP_USER));
}

INT_PTR CALLBACK CDialog::DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) {
        CDialog* self = reinterpret_cast<CDialog*>(lParam);
        ::SetWindowLongPtrW(hWnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
        self->SetHandle(hWnd);
        self->NoteControlIds();
        RECT before = {};
        ::GetWindowRect(hWnd, &before);
        const BOOL result = self->OnInitDialog();
        RECT after = {};
        ::GetWindowRect(hWnd, &after);
        // A dialog that its initialisation did not place is centred.
        if (::EqualRect(&before, &after))
            CenterOverOwner(hWnd);
        return result;
    }

    CDialog* self = reinterpret_cast<CDialog*>(::GetWindowLongPtrW(hWnd, DWLP_USER));
    if (!self)
        return FALSE;

    if (message == WM_NCDESTROY) {
        ::SetWindowLongPtrW(hWnd, DWLP_USER, 0);
        self->WindowGone();
        return FALSE;
    }

    // Activation comes back to the dialog when another window closes, which
    // is when a program that renumbers windows does it.
    if (message == WM_ACTIVATE)
        self->RestoreControlIds();
    self->CorrectNotification(message, &wParam, lParam);

    LRESULT result = 0;
    if (!self->RouteMessage(message, wParam, lParam, &result, true))
        return FALSE;
    if (ReturnsResultDirectly(message))
        return static_cast<INT_PTR>(result);
    ::SetWindowLongPtrW(hWnd, DWLP_MSGRESULT, result);
    return TRUE;
}
