// The test program's one application object.
#pragma once

#include <afx.h>

#include <functional>
#include <string>
#include <vector>

namespace afx_test {

// Handlers append what they saw; each test clears it first.
std::vector<std::wstring>& Log();

class TestApp : public CWinAppEx {
public:
    TestApp();

    // What InitInstance does during an AfxWinMain test.
    std::function<BOOL()> onInitInstance;
    int exitInstanceCalls = 0;

    BOOL InitInstance() override;
    int ExitInstance() override;

    void OnAppCommand();

    DECLARE_MESSAGE_MAP()
};

TestApp& App();

}  // namespace afx_test
