// The console's main window in process: what it draws, its system menu and
// its start-up refresh, with system calls faked at the import table.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "afx.h"
#include "deadline.h"
#include "import_patch.h"
#include "korvelguidlg.h"
#include "resource.h"

namespace {

// MFC looks up its application through one global CWinApp-derived object, so this has to exist
// before any dialog runs. The tests also load the icon and find the main window through it.
class TestApp : public CWinAppEx {
public:
    TestApp() : CWinAppEx(TRUE) {}
};

TestApp theApp;

// Runs the main dialog modally on this thread while `script` drives it from
// another, then closes it with OK.
void RunMainDialog(const std::function<void(HWND)>& script)
{
    CKorvelGUIDlg dlg;
    theApp.m_pMainWnd = &dlg;
    std::thread driver([&] {
        HWND hwnd = nullptr;
        if (test_support::PollUntil([&] { return (hwnd = dlg.GetSafeHwnd()) != nullptr; }, 5000, 10)) {
            test_support::PollUntil([hwnd] { return ::IsWindowVisible(hwnd) != FALSE; }, 5000, 10);
            script(hwnd);
            ::PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
        }
    });
    INT_PTR result = dlg.DoModal();
    driver.join();
    EXPECT_EQ(IDOK, result);
    theApp.m_pMainWnd = nullptr;
}

HMODULE Self()
{
    return ::GetModuleHandleW(nullptr);
}
HMODULE Ostrel()
{
    return ::GetModuleHandleW(L"ostrel.dll");
}

// Fakes for the paint test.
struct PaintFakes {
    int iconCx = 32, iconCy = 32;
    RECT client = {0, 0, 37, 37};
    // Counted on the dialog's thread and read on the script's. FakeDrawIcon raises it last, so
    // whoever sees the count also sees the position and icon of that draw.
    std::atomic<int> draws{0};
    int x = 0, y = 0;
    HICON icon = nullptr;
};
PaintFakes g_paint;

BOOL WINAPI FakeIsIconic(HWND)
{
    return TRUE;
}
int WINAPI FakeGetSystemMetrics(int index)
{
    if (index == SM_CXICON)
        return g_paint.iconCx;
    if (index == SM_CYICON)
        return g_paint.iconCy;
    return 0;
}
BOOL WINAPI FakeGetClientRect(HWND, LPRECT rect)
{
    *rect = g_paint.client;
    return TRUE;
}
BOOL WINAPI FakeDrawIcon(HDC, int x, int y, HICON icon)
{
    g_paint.x = x;
    g_paint.y = y;
    g_paint.icon = icon;
    ++g_paint.draws;
    return TRUE;
}

struct IconCase {
    int clientW, clientH, iconCx, iconCy, x, y;
};

void PrintTo(const IconCase& c, std::ostream* os)
{
    *os << c.clientW << "x" << c.clientH << " icon " << c.iconCx;
}

class MinimisedPaint : public ::testing::TestWithParam<IconCase> {};

}  // namespace

TEST_P(MinimisedPaint, IconIsDrawnCentredWithTruncatingDivision)
{
    const IconCase& c = GetParam();
    RunMainDialog([&](HWND hwnd) {
        g_paint.iconCx = c.iconCx;
        g_paint.iconCy = c.iconCy;
        g_paint.client = {0, 0, c.clientW, c.clientH};
        g_paint.draws = 0;
        const test_support::ImportPatches fakes(Self(), "user32.dll",
                                                {{"IsIconic", &FakeIsIconic},
                                                 {"GetSystemMetrics", &FakeGetSystemMetrics},
                                                 {"GetClientRect", &FakeGetClientRect},
                                                 {"DrawIcon", &FakeDrawIcon}});
        // The system may paint too while the fakes are in: every paint draws alike.
        ::SendMessageW(hwnd, WM_PAINT, 0, 0);
        EXPECT_GE(g_paint.draws.load(), 1);
        EXPECT_EQ(c.x, g_paint.x);
        EXPECT_EQ(c.y, g_paint.y);
        EXPECT_EQ(reinterpret_cast<HICON>(::SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0)), g_paint.icon);
    });
}

INSTANTIATE_TEST_SUITE_P(MainWindow, MinimisedPaint,
                         ::testing::Values(IconCase{37, 37, 32, 32, 3, 3}, IconCase{32, 40, 32, 32, 0, 4},
                                           IconCase{20, 21, 32, 32, -5, -5}, IconCase{22, 23, 32, 32, -4, -4},
                                           IconCase{100, 60, 48, 16, 26, 22}));

TEST(MainWindow, NotMinimisedDrawsNoIcon)
{
    RunMainDialog([&](HWND hwnd) {
        // g_paint outlives each test, so draws counted by earlier ones must be cleared. IsIconic
        // stays real here, and the window is not minimised.
        g_paint.draws = 0;
        test_support::ImportPatch draw(Self(), "user32.dll", "DrawIcon", reinterpret_cast<const void*>(&FakeDrawIcon));
        ::InvalidateRect(hwnd, nullptr, TRUE);
        ::SendMessageW(hwnd, WM_PAINT, 0, 0);
        EXPECT_EQ(0, g_paint.draws.load());
    });
}

TEST(MainWindow, IconsAndDragIconAreTheApplicationIcon)
{
    // LoadIcon hands out a shared handle for the same resource, which is why comparing handles is
    // enough below.
    HICON appIcon = theApp.LoadIcon(IDR_MAINFRAME);
    ASSERT_NE(nullptr, appIcon);
    RunMainDialog([&](HWND hwnd) {
        EXPECT_EQ(appIcon, reinterpret_cast<HICON>(::SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0)));
        EXPECT_EQ(appIcon, reinterpret_cast<HICON>(::SendMessageW(hwnd, WM_GETICON, ICON_SMALL, 0)));
        EXPECT_EQ(reinterpret_cast<LRESULT>(appIcon), ::SendMessageW(hwnd, WM_QUERYDRAGICON, 0, 0));
    });
}

TEST(MainWindow, SystemMenuEndsWithSeparatorAndAbout)
{
    RunMainDialog([&](HWND hwnd) {
        // FALSE fetches the window's own copy of the menu with the dialog's additions; TRUE would
        // reset it to the default.
        HMENU menu = ::GetSystemMenu(hwnd, FALSE);
        ASSERT_NE(nullptr, menu);
        int count = ::GetMenuItemCount(menu);
        ASSERT_GE(count, 2);
        EXPECT_TRUE(::GetMenuState(menu, count - 2, MF_BYPOSITION) & MF_SEPARATOR);
        EXPECT_EQ(static_cast<UINT>(IDM_ABOUTBOX), ::GetMenuItemID(menu, count - 1));
        wchar_t text[64] = {};
        ::GetMenuStringW(menu, count - 1, text, 64, MF_BYPOSITION);
        EXPECT_STREQ(L"&About KorvelGUI...", text);
    });
}

namespace {

// Acts like a string missing from the resources: length 0 and, if there is room, an empty buffer.
int WINAPI FakeLoadStringW(HINSTANCE, UINT, LPWSTR buffer, int size)
{
    if (size > 0) {
        buffer[0] = L'\0';
    }
    return 0;
}

}  // namespace

TEST(MainWindow, MissingAboutStringAddsNoMenuEntry)
{
    int withString = 0;
    RunMainDialog([&](HWND hwnd) { withString = ::GetMenuItemCount(::GetSystemMenu(hwnd, FALSE)); });
    test_support::ImportPatch load(Self(), "user32.dll", "LoadStringW",
                                   reinterpret_cast<const void*>(&FakeLoadStringW));
    RunMainDialog([&](HWND hwnd) {
        HMENU menu = ::GetSystemMenu(hwnd, FALSE);
        EXPECT_EQ(withString - 2, ::GetMenuItemCount(menu));
        EXPECT_NE(static_cast<UINT>(IDM_ABOUTBOX), ::GetMenuItemID(menu, ::GetMenuItemCount(menu) - 1));
    });
}

namespace {

// Text and caption are copied, as the caller's pointers need not outlive the call. Visibility is
// sampled at the moment of the call, since the window is shown later.
struct Box {
    HWND owner;
    std::wstring text, caption;
    UINT type;
    bool mainVisible;
};
std::vector<Box> g_boxes;

int WINAPI FakeMessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type)
{
    CWnd* main = theApp.GetMainWnd();
    g_boxes.push_back({owner, text, caption, type, main && ::IsWindowVisible(main->GetSafeHwnd())});
    // Answers at once, so no real box waits for a click and blocks the dialog's start.
    return IDOK;
}

SC_HANDLE WINAPI FailingOpenSCManagerW(LPCWSTR, LPCWSTR, DWORD)
{
    ::SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
}

}  // namespace

TEST(MainWindow, FailingStatusAtStartShowsTheBoxBeforeTheWindowAndReadsNotInstalled)
{
    g_boxes.clear();
    test_support::ImportPatch box(Self(), "user32.dll", "MessageBoxW", reinterpret_cast<const void*>(&FakeMessageBoxW));
    test_support::ImportPatch scm(Ostrel(), "advapi32.dll", "OpenSCManagerW",
                                  reinterpret_cast<const void*>(&FailingOpenSCManagerW));
    std::wstring status;
    RunMainDialog([&](HWND hwnd) {
        wchar_t text[128] = {};
        ::GetDlgItemTextW(hwnd, IDC_STATUS, text, 128);
        status = text;
    });
    ASSERT_EQ(1u, g_boxes.size());
    EXPECT_EQ(nullptr, g_boxes[0].owner);
    EXPECT_EQ(L"Error happened", g_boxes[0].text);
    EXPECT_EQ(L"Error", g_boxes[0].caption);
    EXPECT_EQ(static_cast<UINT>(MB_OK), g_boxes[0].type);
    EXPECT_FALSE(g_boxes[0].mainVisible) << "the box comes before the window is shown";
    EXPECT_EQ(L"Status: Drver is not installed", status);
}
