// What tests and benchmarks take from the framework that the console never
// uses: a plain window of their own routed through a CWnd (an owner, a main
// window), and window text read back as a CString.
#pragma once

#include "afx.h"

namespace test_support {

class AttachedWnd : public CWnd {
public:
    AttachedWnd() = default;
    ~AttachedWnd() override;
    AttachedWnd(const AttachedWnd&) = delete;
    AttachedWnd& operator=(const AttachedWnd&) = delete;

    // Routes the window's messages through this object's map until the
    // window is destroyed or detached. Call on the window's own thread;
    // another thread's window is only wrapped.
    BOOL Attach(HWND hWnd);
    HWND Detach();

private:
    static LRESULT CALLBACK SubclassProc(HWND, UINT, WPARAM, LPARAM, UINT_PTR, DWORD_PTR);

    bool m_subclassed = false;
};

CString WindowText(HWND hWnd);
// The text of the child `nID` of `wnd`; empty when there is none.
CString DlgItemText(const CWnd& wnd, int nID);

}  // namespace test_support
