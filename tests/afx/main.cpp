#include "test_app.h"
#include "test_resource.h"

#include <gtest/gtest.h>

namespace afx_test {

std::vector<std::wstring>& Log()
{
    static std::vector<std::wstring> log;
    return log;
}

BEGIN_MESSAGE_MAP(TestApp, CWinAppEx)
    ON_COMMAND(ID_TEST_APP_COMMAND, &TestApp::OnAppCommand)
    ON_COMMAND(ID_HELP, &CWinApp::OnHelp)
END_MESSAGE_MAP()

TestApp::TestApp() : CWinAppEx(TRUE) {}

BOOL TestApp::InitInstance()
{
    CWinAppEx::InitInstance();
    return onInitInstance ? onInitInstance() : FALSE;
}

int TestApp::ExitInstance()
{
    ++exitInstanceCalls;
    return CWinAppEx::ExitInstance();
}

void TestApp::OnAppCommand()
{
    Log().push_back(L"App::OnAppCommand");
}

namespace {
TestApp theApp;
}

TestApp& App()
{
    return theApp;
}

}  // namespace afx_test

int main(int argc, char** argv)
{
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&controls);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
