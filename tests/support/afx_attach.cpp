#include "afx_attach.h"

#include <string>

namespace test_support {

namespace {
constexpr UINT_PTR kSubclassId = 0x41545457;  // arbitrary, the tests'
}  // namespace

AttachedWnd::~AttachedWnd()
{
    if (m_subclassed)
        Detach();
}

BOOL AttachedWnd::Attach(HWND hWnd)
{
    if (m_hWnd || !hWnd || !::IsWindow(hWnd))
        return FALSE;
    SetHandle(hWnd);
    m_subclassed = ::SetWindowSubclass(hWnd, &AttachedWnd::SubclassProc, kSubclassId,
                                       reinterpret_cast<DWORD_PTR>(this)) != FALSE;
    return TRUE;
}

HWND AttachedWnd::Detach()
{
    HWND hWnd = m_hWnd;
    if (m_subclassed && hWnd)
        ::RemoveWindowSubclass(hWnd, &AttachedWnd::SubclassProc, kSubclassId);
    m_subclassed = false;
    SetHandle(nullptr);
    return hWnd;
}

LRESULT CALLBACK AttachedWnd::SubclassProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                           DWORD_PTR ref)
{
    AttachedWnd* self = reinterpret_cast<AttachedWnd*>(ref);
    if (message == WM_NCDESTROY) {
        const LRESULT result = ::DefSubclassProc(hWnd, message, wParam, lParam);
        ::RemoveWindowSubclass(hWnd, &AttachedWnd::SubclassProc, kSubclassId);
        self->m_subclassed = false;
        self->WindowGone();
        return result;
    }
    LRESULT result = 0;
    if (self->RouteMessage(message, wParam, lParam, &result, false))
        return result;
    return ::DefSubclassProc(hWnd, message, wParam, lParam);
}

CString WindowText(HWND hWnd)
{
    const int length = hWnd ? ::GetWindowTextLengthW(hWnd) : 0;
    if (length <= 0)
        return CString();
    std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
    const int copied = ::GetWindowTextW(hWnd, &buffer[0], length + 1);
    return CString(buffer.c_str(), copied);
}

CString DlgItemText(const CWnd& wnd, int nID)
{
    return WindowText(::GetDlgItem(wnd.GetSafeHwnd(), nID));
}

}  // namespace test_support
