#include <afx.h>

#include <gtest/gtest.h>

namespace {
// Stands in for the console's application object: the bridge asks it for
// the main window.
class GreyListTestApp : public CWinAppEx {
public:
    GreyListTestApp() : CWinAppEx(TRUE) {}
};

GreyListTestApp theApp;
}  // namespace

int main(int argc, char** argv)
{
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&controls);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
