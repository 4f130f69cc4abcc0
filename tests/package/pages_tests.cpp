// The installer's pages at 96 and 144 DPI: the try-out component's
// description, with its warning, is shown whole.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "install_support.h"

using namespace package_test;

namespace {

// The DPI that programs started from now on take; 96 again when it goes.
class Dpi {
public:
    explicit Dpi(DWORD dpi) { SetAll(dpi); }
    ~Dpi() { SetAll(96); }
    Dpi(const Dpi&) = delete;
    Dpi& operator=(const Dpi&) = delete;

private:
    static void SetAll(DWORD dpi)
    {
        Set(HKEY_CURRENT_USER, L"Control Panel\\Desktop", dpi);
        Set(HKEY_CURRENT_CONFIG, L"Software\\Fonts", dpi);
    }
    static void Set(HKEY root, const wchar_t* path, DWORD dpi)
    {
        HKEY key = nullptr;
        if (::RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return;
        ::RegSetValueExW(key, L"LogPixels", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dpi), sizeof(dpi));
        ::RegCloseKey(key);
    }
};

}  // namespace

class ComponentDescription : public ::testing::TestWithParam<DWORD> {};

TEST_P(ComponentDescription, FitsItsBox)
{
    Dpi setting(GetParam());
    Child setup(Quoted(SetupExe()));
    ASSERT_TRUE(setup.Started());
    HWND wizard = WaitForTopWindow(L"KorvelGUI Setup", 30000);
    ASSERT_NE(nullptr, wizard);
    ASSERT_TRUE(WaitFor([&] { return Shows(wizard, L"Welcome to KorvelGUI Setup"); }, 10000));
    ASSERT_TRUE(Leave(wizard, L"Welcome to KorvelGUI Setup", L"License Agreement", 20000));
    ASSERT_TRUE(Leave(wizard, L"License Agreement", L"Choose Components", 20000));
    HWND page = ::FindWindowExW(wizard, nullptr, L"#32770", nullptr);
    HWND tree = ::FindWindowExW(page, nullptr, L"SysTreeView32", nullptr);
    HWND description = ::GetDlgItem(page, 1043);
    ASSERT_NE(nullptr, tree);
    ASSERT_NE(nullptr, description);
    // The try-out's row selected by key: its description shows.
    const std::wstring warning = L"never for protecting a machine";
    ASSERT_TRUE(PressUntil(tree, VK_DOWN, [&] { return remote::Text(description).find(warning) != std::wstring::npos; },
                           20000))
        << Narrow(remote::Text(description));

    Child measure(Quoted(ThisDir() + L"package_text_fit.exe") + L" " +
                  std::to_wstring(reinterpret_cast<INT_PTR>(description)));
    ASSERT_TRUE(measure.Started());
    EXPECT_EQ(0u, measure.Wait(30000)) << measure.Output() << Narrow(remote::Text(description));
    EXPECT_NE(std::string::npos, measure.Output().find("dpi=" + std::to_string(GetParam()))) << measure.Output();
    setup.Terminate();
}

INSTANTIATE_TEST_SUITE_P(Dpis, ComponentDescription, ::testing::Values(96u, 144u),
                         [](const ::testing::TestParamInfo<DWORD>& info) { return std::to_string(info.param); });
