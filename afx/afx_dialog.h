// Dialogs from templates, run modally by the framework's own loop.
#pragma once

#include "afx_wnd.h"

#include <utility>
#include <vector>

class CDialog : public CWnd {
    DECLARE_DYNAMIC(CDialog)
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    explicit CDialog(LPCWSTR lpszTemplateName, CWnd* pParentWnd = nullptr);
    ~CDialog() override;
    CDialog(const CDialog&) = delete;
    CDialog& operator=(const CDialog&) = delete;

    // IDOK, IDCANCEL or EndDialog's value; -1 when the window cannot be made.
    INT_PTR DoModal();
    void EndDialog(int nResult);

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();

    // The object of a window that this class created, or null.
    static CDialog* FromDialogHandle(HWND hWnd);

protected:
    DECLARE_MESSAGE_MAP()

private:
    static INT_PTR CALLBACK DialogProc(HWND hWnd, UINT message, WPARAM wParam, LPARAM lParam);
    HWND ResolveOwner() const;
    LPCWSTR TemplateName() const;
    // The IDs the template gave the controls, kept against other programs.
    void NoteControlIds();
    void RestoreControlIds();
    bool TemplateId(HWND control, int* id) const;
    void CorrectNotification(UINT message, WPARAM* wParam, LPARAM lParam);

    UINT m_nIDTemplate = 0;
    CString m_strTemplateName;
    CWnd* m_pParentWnd;
    INT_PTR m_nModalResult = -1;
    bool m_bModalEnded = false;
    std::vector<std::pair<HWND, int>> m_controlIds;
};
