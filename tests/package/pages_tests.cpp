// The installer's pages, driven by keys: from the first to the console
// started, the folder page's reason for a grey Install, and the try-out
// component's description, with its warning, shown whole at 96 and 144 DPI.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <shlobj.h>

#include "dpi.h"
#include "install_support.h"
#include "unique_any.h"

using namespace package_test;

namespace {

using test_support::Dpi;

// Whether the static text control `text` of another process shows all its
// text, measured in a process of the DPI now set.
void ExpectFits(HWND text, DWORD dpi)
{
    ASSERT_NE(nullptr, text);
    Child measure(Quoted(GetProgramDir() + L"package_text_fit.exe") + L" " +
                  std::to_wstring(reinterpret_cast<INT_PTR>(text)));
    ASSERT_TRUE(measure.Started());
    EXPECT_EQ(0u, measure.Wait(30000)) << measure.Output() << Narrow(remote::Text(text));
    EXPECT_NE(std::string::npos, measure.Output().find("dpi=" + std::to_string(dpi))) << measure.Output();
}

std::string DpiName(const ::testing::TestParamInfo<DWORD>& info)
{
    return std::to_string(info.param);
}

}  // namespace

// The installer started by hand at the DPI of the case, on to one of its pages.
class PageAtDpi : public ::testing::TestWithParam<DWORD> {
protected:
    void OpenAt(const wchar_t* title)
    {
        m_dpi.emplace(GetParam());
        m_setup.emplace(Quoted(SetupExe()));
        ASSERT_NO_FATAL_FAILURE(StartWizard(*m_setup, m_wizard));
        ASSERT_NO_FATAL_FAILURE(EnterFromTo(m_wizard, L"Welcome to KorvelGUI Setup", title));
        m_page = ::FindWindowExW(m_wizard, nullptr, L"#32770", nullptr);
    }

    // The installer ends first, as it goes before the DPI setting.
    std::optional<Dpi> m_dpi;
    std::optional<Child> m_setup;
    HWND m_wizard = nullptr;
    HWND m_page = nullptr;
};

class ComponentDescription : public PageAtDpi {};

TEST_P(ComponentDescription, FitsItsBox)
{
    ASSERT_NO_FATAL_FAILURE(OpenAt(L"Choose Components"));
    HWND page = m_page;
    HWND tree = ::FindWindowExW(page, nullptr, L"SysTreeView32", nullptr);
    HWND description = ::GetDlgItem(page, 1043);
    ASSERT_NE(nullptr, tree);
    ASSERT_NE(nullptr, description);
    // The try-out's row selected by key: its description shows.
    const std::wstring warning = L"never for protecting a machine";
    ASSERT_TRUE(PressUntil(
        tree, VK_DOWN, [&] { return remote::Text(description).find(warning) != std::wstring::npos; }, 20000))
        << Narrow(remote::Text(description));

    ExpectFits(description, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Dpis, ComponentDescription, ::testing::Values(96u, 144u), DpiName);

// The upgrade's own texts, the longest the pages show: the first page's
// account of what will happen, and the last page's over a console that
// monitored.
class UpgradeTexts : public ::testing::TestWithParam<DWORD> {
protected:
    void SetUp() override { ::CoInitialize(nullptr); }
    void TearDown() override { ::CoUninitialize(); }
};

TEST_P(UpgradeTexts, FitTheirPages)
{
    ASSERT_EQ(0u, RunToEnd(Quoted(OlderSetupExe()) + L" /S /TRYOUT"));
    Dpi setting(GetParam());
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());
    const DWORD consolePid = console.App().Pid();

    Child setup(Quoted(SetupExe()));
    HWND wizard = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartWizard(setup, wizard, L"KorvelGUI 0.9.0.0 is installed in"));
    ExpectFits(ChildSaying(wizard, L"KorvelGUI 0.9.0.0 is installed in"), GetParam());
    ASSERT_NO_FATAL_FAILURE(EnterFromTo(wizard, L"Welcome to KorvelGUI Setup", L"Choose Components"));
    HWND offer = PressForTheOffer(wizard, setup.Pid());
    ASSERT_NE(nullptr, offer);
    ASSERT_TRUE(PressUntil(
        offer, VK_RETURN, [&] { return !::IsWindow(offer); }, 20000));
    console.ExpectAnsweredByItsTicks();
    // The last page; the details' status line says it too, before.
    ASSERT_TRUE(WaitUntil([&] { return Shows(wizard, L"Completing KorvelGUI Setup"); }, 60000, "the last page"));
    ExpectFits(ChildSaying(wizard, L"Monitoring was stopped"), GetParam());

    ASSERT_TRUE(PressUntil(
        wizard, VK_RETURN, [&] { return !::IsWindow(wizard); }, 20000));
    EXPECT_EQ(3u, setup.Wait(30000));
    // The console started again, closed.
    if (HWND again = ConsoleOtherThan(consolePid, 20000)) {
        CloseConsoleWindow(again);
    }
}

INSTANTIATE_TEST_SUITE_P(Dpis, UpgradeTexts, ::testing::Values(96u, 144u), DpiName);

// --- The installer's pages, by hand -----------------------------------------


// Enter on every page: the license is the project's, the component names
// fit their list, the branding line is the product's, and the finish page
// starts the installed console. The try-out stays unticked.
TEST_F(FreshPrefix, InstallerPagesByKeysEndWithTheConsoleStarted)
{
    Child setup(Quoted(SetupExe()));
    HWND wizard = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartWizard(setup, wizard));
    EXPECT_TRUE(Shows(wizard, L"Click Next to continue.")) << "the first page says which button goes on";

    ASSERT_TRUE(Leave(wizard, L"Welcome to KorvelGUI Setup", L"License Agreement", 20000));
    EXPECT_TRUE(Shows(wizard, L"MIT License")) << "the license text";
    EXPECT_TRUE(Shows(wizard, L"Copyright (c) 2026 Korvel"));
    EXPECT_TRUE(Shows(wizard, L"KorvelGUI 1.0.0.1")) << "the branding line";
    EXPECT_FALSE(Shows(wizard, L"Nullsoft"));

    ASSERT_TRUE(Leave(wizard, L"License Agreement", L"Choose Components", 20000));
    HWND tree = ::FindWindowExW(::FindWindowExW(wizard, nullptr, L"#32770", nullptr), nullptr, L"SysTreeView32",
                                nullptr);
    ASSERT_NE(nullptr, tree);
    RECT client = {};
    ::GetClientRect(tree, &client);
    const std::vector<TreeItem> items = TreeItems(setup.Pid(), tree);
    ASSERT_EQ(2u, items.size());
    EXPECT_EQ(L"KorvelGUI", items[0].text);
    EXPECT_EQ(L"Try-out driver", items[1].text);
    for (const TreeItem& item : items) {
        EXPECT_LE(item.rect.right, client.right) << Narrow(item.text) << " is cut";
    }
    EXPECT_TRUE(Shows(wizard, L"Click Next to continue.")) << "the folder page comes next";

    ASSERT_NO_FATAL_FAILURE(EnterFromTo(wizard, L"Choose Components", L"Completing KorvelGUI Setup"));
    HWND start = ChildSaying(wizard, L"Start KorvelGUI");
    ASSERT_NE(nullptr, start) << "the finish page offers to start the console";
    EXPECT_EQ(BST_CHECKED, ::SendMessageW(start, BM_GETCHECK, 0, 0));
    ASSERT_TRUE(PressUntil(
        wizard, VK_RETURN, [&] { return !::IsWindow(wizard); }, 20000));
    EXPECT_EQ(0u, setup.Wait(30000));

    EXPECT_EQ(kProduct, Tree(InstallDir())) << "no try-out unless it is ticked";
    HWND console = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (console = ::FindWindowW(L"#32770", L"KorvelGUI")) != nullptr; }, 20000,
                          "the console's window"));
    EXPECT_EQ(InstallDir() + L"\\KorvelGUI.exe", ImageOf(PidOf(console)));
    CloseConsoleWindow(console);
}

// --- The folder page ---------------------------------------------------------

// A folder outside Program Files greys Install out, and the page says why,
// in a text that fits at 96 and 144 DPI.
class FolderPage : public PageAtDpi {};

TEST_P(FolderPage, SaysWhyInstallIsGrey)
{
    ASSERT_NO_FATAL_FAILURE(OpenAt(L"Choose Install Location"));
    HWND wizard = m_wizard;
    HWND page = m_page;
    HWND edit = ::GetDlgItem(page, 1019);
    HWND install = ::GetDlgItem(wizard, 1);
    ASSERT_NE(nullptr, edit);
    const std::wstring why = L"must be a folder under Program Files";
    EXPECT_FALSE(Shows(wizard, why));
    EXPECT_TRUE(::IsWindowEnabled(install));

    ::SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"C:\\KorvelGUI"));
    EXPECT_TRUE(
        WaitUntil([&] { return !::IsWindowEnabled(install) && Shows(wizard, why); }, 5000, "Install grey, and why"));
    ExpectFits(ChildSaying(wizard, why), GetParam());
    if (Win64()) {
        // Both Program Files folders are named.
        wchar_t native[MAX_PATH] = {};
        ASSERT_NE(0u, ::GetEnvironmentVariableW(L"ProgramW6432", native, MAX_PATH));
        EXPECT_TRUE(Shows(wizard, L"(" + KnownFolder(CSIDL_PROGRAM_FILES) + L" or " + native + L")"));
    }
    const std::wstring inside = InstallDir();
    ::SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(inside.c_str()));
    EXPECT_TRUE(WaitUntil([&] { return ::IsWindowEnabled(install) && !Shows(wizard, why); }, 5000,
                          "Install enabled, the reason gone"));

    // A drive that does not exist: NSIS greys Install itself, and the
    // page's own text gives the reason.
    const DWORD drives = ::GetLogicalDrives();
    wchar_t letter = L'Z';
    while (letter > L'D' && (drives & (1u << (letter - L'A')))) {
        --letter;
    }
    ASSERT_GT(letter, L'D') << "a free drive letter";
    const std::wstring nowhere = std::wstring(1, letter) + L":\\KorvelGUI";
    ::SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(nowhere.c_str()));
    EXPECT_TRUE(WaitUntil([&] { return !::IsWindowEnabled(install); }, 5000, "Install grey")) << Narrow(nowhere);
    EXPECT_TRUE(Shows(wizard, L"on a drive that exists"));
    ExpectFits(ChildSaying(wizard, L"on a drive that exists"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Dpis, FolderPage, ::testing::Values(96u, 144u), DpiName);
