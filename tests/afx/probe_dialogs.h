// Dialog classes whose handlers write what they saw into the test log.
#pragma once

#include "test_app.h"
#include "test_resource.h"

#include <string>

namespace afx_test {

class BaseProbe : public CDialog {
public:
    explicit BaseProbe(CWnd* pParent = nullptr, UINT nIDTemplate = IDD_TEST_BASIC) : CDialog(nIDTemplate, pParent) {}

    HICON dragIcon = nullptr;
    bool initialised = false;

    virtual void OnTimer(UINT_PTR nIDEvent)
    {
        Log().push_back(L"Base::OnTimer " + std::to_wstring(nIDEvent));
        CDialog::OnTimer(nIDEvent);
    }
    void OnSysCommand(UINT nID, LPARAM lParam)
    {
        Log().push_back(L"Base::OnSysCommand " + std::to_wstring(nID));
        CDialog::OnSysCommand(nID, lParam);
    }
    void OnPaint()
    {
        CPaintDC dc(this);
        Log().push_back(dc.m_hDC ? L"Base::OnPaint dc" : L"Base::OnPaint no dc");
        if (dragIcon)
            Log().push_back(dc.DrawIcon(2, 2, dragIcon) ? L"icon drawn" : L"icon not drawn");
    }
    HCURSOR OnQueryDragIcon() { return reinterpret_cast<HCURSOR>(dragIcon); }
    void OnSize(UINT nType, int cx, int cy)
    {
        Log().push_back(L"Base::OnSize " + std::to_wstring(nType) + L" " + std::to_wstring(cx) + L" " +
                        std::to_wstring(cy));
        CDialog::OnSize(nType, cx, cy);
    }
    void OnShowWindow(BOOL bShow, UINT nStatus)
    {
        Log().push_back(L"Base::OnShowWindow " + std::to_wstring(bShow) + L" " + std::to_wstring(nStatus));
        CDialog::OnShowWindow(bShow, nStatus);
    }
    void OnActivate(UINT nState, CWnd* pWndOther, BOOL bMinimized)
    {
        // Not the deactivation that every closing brings.
        if (nState != WA_INACTIVE)
            Log().push_back(L"Base::OnActivate " + std::to_wstring(nState) + L" " + std::to_wstring(bMinimized));
        CDialog::OnActivate(nState, pWndOther, bMinimized);
    }

    BOOL OnInitDialog() override
    {
        initialised = true;
        return CDialog::OnInitDialog();
    }
    void OnOK() override
    {
        Log().push_back(L"Base::OnOK");
        CDialog::OnOK();
    }
    void OnCancel() override
    {
        Log().push_back(L"Base::OnCancel");
        CDialog::OnCancel();
    }

protected:
    void OnButton() { Log().push_back(L"Base::OnButton"); }
    void OnBaseCommand() { Log().push_back(L"Base::OnBaseCommand"); }

    DECLARE_MESSAGE_MAP()
};

// Adds no WM_TIMER entry: its override is reached through the base's entry.
class DerivedProbe : public BaseProbe {
public:
    using BaseProbe::BaseProbe;

    void OnTimer(UINT_PTR nIDEvent) override { Log().push_back(L"Derived::OnTimer " + std::to_wstring(nIDEvent)); }

protected:
    void OnDerivedButton() { Log().push_back(L"Derived::OnButton"); }

    DECLARE_MESSAGE_MAP()
};

}  // namespace afx_test
