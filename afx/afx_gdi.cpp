#include "afx_gdi.h"

#include "afx_wnd.h"

CPaintDC::CPaintDC(CWnd* pWnd) : CPaintDC(pWnd ? pWnd->GetSafeHwnd() : nullptr) {}

CPaintDC::CPaintDC(HWND hWnd) : m_hWnd(hWnd)
{
    m_hDC = ::BeginPaint(m_hWnd, &m_ps);
}

CPaintDC::~CPaintDC()
{
    if (m_hDC)
        ::EndPaint(m_hWnd, &m_ps);
}
