// The operator console's application object.
#pragma once

#include "afx.h"

class CKorvelGUIApp : public CWinAppEx {
public:
    CKorvelGUIApp();

    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CKorvelGUIApp theApp;
