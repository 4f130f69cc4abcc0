#include "afx_attach.h"
#include "modal_script.h"
#include "test_app.h"
#include "test_resource.h"

#include <gtest/gtest.h>

using afx_test::App;

namespace {

// Ends a message loop that would otherwise wait for ever.
class QuitWatchdog {
public:
    explicit QuitWatchdog(UINT ms) : m_timer(::SetTimer(nullptr, 0, ms, &QuitWatchdog::Fire)) {}
    QuitWatchdog(const QuitWatchdog&) = delete;
    QuitWatchdog& operator=(const QuitWatchdog&) = delete;
    ~QuitWatchdog() { ::KillTimer(nullptr, m_timer); }
    static constexpr int kCode = 99;

private:
    static void CALLBACK Fire(HWND, UINT, UINT_PTR, DWORD) { ::PostQuitMessage(kCode); }
    UINT_PTR m_timer;
};

TEST(WinMain, EntryRunsInitInstanceAndTheLoop)
{
    struct Case {
        const char* name;
        std::function<BOOL()> init;
        int expected;
    };
    const Case cases[] = {
        {"InitInstance FALSE ends without a loop", [] { return FALSE; }, 0},
        {"InitInstance TRUE runs the loop until the quit message",
         [] {
             ::PostQuitMessage(7);
             return TRUE;
         },
         7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuitWatchdog watchdog(5000);
        App().onInitInstance = c.init;
        App().exitInstanceCalls = 0;
        const int result = AfxWinMain(::GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(L""), SW_SHOW);
        App().onInitInstance = nullptr;
        EXPECT_EQ(c.expected, result);
        EXPECT_EQ(1, App().exitInstanceCalls);
    }
}

TEST(WinMain, LoopEndsWhenTheMainWindowIsDestroyed)
{
    QuitWatchdog watchdog(5000);
    afx_test::TestWindow window(L"main of the loop");
    test_support::AttachedWnd wnd;
    ASSERT_TRUE(wnd.Attach(window.get()));
    App().onInitInstance = [&] {
        App().m_pMainWnd = &wnd;
        ::PostMessageW(window.get(), WM_CLOSE, 0, 0);
        return TRUE;
    };
    const int result = AfxWinMain(::GetModuleHandleW(nullptr), nullptr, const_cast<LPWSTR>(L""), SW_SHOW);
    App().onInitInstance = nullptr;
    EXPECT_EQ(0, result);
    EXPECT_FALSE(::IsWindow(window.get()));
    EXPECT_EQ(nullptr, App().GetMainWnd());
}

// The slot must not keep an object that is gone: another thread would read it.
TEST(WinApp, MainWindowObjectDestroyedIsNoLongerTheMainWindow)
{
    {
        CWnd wnd;
        App().m_pMainWnd = &wnd;
        ASSERT_EQ(&wnd, App().GetMainWnd());
    }
    EXPECT_EQ(nullptr, App().GetMainWnd());
    EXPECT_EQ(nullptr, App().GetMainWndHandle());
}

TEST(WinApp, ResourcesAndSettings)
{
    EXPECT_EQ(&App(), AfxGetApp());
    EXPECT_EQ(::GetModuleHandleW(nullptr), App().m_hInstance);
    EXPECT_EQ(App().m_hInstance, AfxGetResourceHandle());
    EXPECT_NE(nullptr, App().LoadIcon(IDI_TEST_ICON));
    EXPECT_EQ(nullptr, App().LoadIcon(999));
    EXPECT_TRUE(App().m_bResourceSmartUpdate);
}

TEST(WinApp, RegistryKeyIsOnlyRemembered)
{
    const wchar_t* name = L"Korvel afx test key";
    App().SetRegistryKey(name);
    EXPECT_STREQ(name, App().GetRegistryKey());
    HKEY key = nullptr;
    const LONG opened = ::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Korvel afx test key", 0, KEY_READ, &key);
    if (opened == ERROR_SUCCESS)
        ::RegCloseKey(key);
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, opened);
}

TEST(WinApp, ControlContainerRequestIsRecorded)
{
    EXPECT_FALSE(AfxIsControlContainerEnabled());
    AfxEnableControlContainer();
    EXPECT_TRUE(AfxIsControlContainerEnabled());
}

}  // namespace
