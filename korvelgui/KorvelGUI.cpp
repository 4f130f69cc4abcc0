#include "KorvelGUI.h"

#include <commctrl.h>

#include "korvelguidlg.h"

BEGIN_MESSAGE_MAP(CKorvelGUIApp, CWinAppEx)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

CKorvelGUIApp::CKorvelGUIApp() : CWinAppEx(TRUE) {}

CKorvelGUIApp theApp;

BOOL CKorvelGUIApp::InitInstance()
{
    INITCOMMONCONTROLSEX InitCtrls;
    InitCtrls.dwSize = sizeof(InitCtrls);
    InitCtrls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&InitCtrls);

    CWinAppEx::InitInstance();

    AfxEnableControlContainer();

    SetRegistryKey(L"Local AppWizard-Generated Applications");

    CKorvelGUIDlg dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
    // The window is gone; a batch that arrives from now on must not take the
    // dead dialog as its owner.
    m_pMainWnd = nullptr;

    return FALSE;
}
