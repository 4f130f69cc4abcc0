// The console's shortcuts, as the installer leaves them: each asks the shell
// to start it elevated. The console runs "asInvoker", so from a plain
// shortcut an administrator gets a filtered token on Windows, and every
// button fails. (Wine gives every program a full token, so what is checked
// here is the link file itself, as the shell reads it.)
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "install_support.h"

using namespace package_test;

namespace {

// The shell link header: HeaderSize 0x4C, then the link's class id, then
// LinkFlags at offset 0x14.
const size_t kHeaderSize = 0x4C;
const size_t kLinkFlagsAt = 0x14;
const uint32_t kRunAsUser = 0x2000;  // SLDF_RUNAS_USER

std::wstring Console()
{
    return InstallDir() + L"\\KorvelGUI.exe";
}
std::wstring MenuLink()
{
    return MenuDir() + L"\\KorvelGUI.lnk";
}

bool IsFile(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// LinkFlags of the shell link at `path`; nullopt when it is none.
std::optional<uint32_t> LinkFlags(const std::wstring& path)
{
    static const unsigned char header[20] = {0x4C, 0, 0,    0, 0x01, 0x14, 0x02, 0, 0, 0,
                                             0,    0, 0xC0, 0, 0,    0,    0,    0, 0, 0x46};
    const std::string bytes = Contents(path);
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), header, sizeof(header)) != 0) {
        return std::nullopt;
    }
    uint32_t flags = 0;
    std::memcpy(&flags, bytes.data() + kLinkFlagsAt, sizeof(flags));
    return flags;
}

// The shell links in `dir` itself. Only named folders are looked in, never
// walked: under Wine the desktop is the user's home folder, and a walk from
// there can lead into the whole disk.
void LinksIn(const std::wstring& dir, std::vector<std::wstring>& out)
{
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((dir + L"\\*.lnk").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            out.push_back(dir + L"\\" + data.cFileName);
        }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
}

class Shortcuts : public ::testing::Test {
protected:
    void SetUp() override { ::CoInitialize(nullptr); }
    void TearDown() override { ::CoUninitialize(); }
};

// The Start-menu entry, and any other link to the console where links to it
// would be: the product's Start-menu folder and the Start menu's and the
// desktop's own, for all users or this one.
TEST_F(Shortcuts, EveryShortcutToTheConsoleRunsItAsAdministrator)
{
    ASSERT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S"));
    std::vector<std::wstring> links;
    for (const std::wstring& dir :
         {MenuDir(), UserMenuDir(), KnownFolder(CSIDL_COMMON_PROGRAMS), KnownFolder(CSIDL_PROGRAMS),
          KnownFolder(CSIDL_COMMON_DESKTOPDIRECTORY), KnownFolder(CSIDL_DESKTOPDIRECTORY)}) {
        LinksIn(dir, links);
    }
    bool menuEntry = false;
    for (const std::wstring& link : links) {
        const Link target = ReadLink(link);
        if (::lstrcmpiW(target.target.c_str(), Console().c_str()) != 0) {
            continue;
        }
        SCOPED_TRACE(Narrow(link));
        menuEntry = menuEntry || ::lstrcmpiW(link.c_str(), MenuLink().c_str()) == 0;
        const std::optional<uint32_t> flags = LinkFlags(link);
        ASSERT_TRUE(flags.has_value()) << "no shell link header";
        EXPECT_EQ(kRunAsUser, *flags & kRunAsUser) << "flags " << std::hex << *flags;
        // The rest of the link as the shell wrote it.
        EXPECT_EQ(InstallDir(), target.directory);
    }
    EXPECT_TRUE(menuEntry) << "no Start-menu entry " << Narrow(MenuLink()) << " to " << Narrow(Console());
}

// When the entry cannot be made (something else has its name), the install
// still ends with the product in place, and nothing is made in its stead.
TEST_F(Shortcuts, AnEntryThatCannotBeMadeLeavesTheRestInstalled)
{
    ASSERT_TRUE(::CreateDirectoryW(MenuDir().c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(MenuLink().c_str(), nullptr));

    EXPECT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S"));
    EXPECT_TRUE(IsFile(Console()));
    EXPECT_TRUE(IsFile(MenuDir() + L"\\Uninstall.lnk"));
    EXPECT_FALSE(IsFile(MenuLink()));
    EXPECT_TRUE(Exists(MenuLink())) << "the folder in its place went";
}

}  // namespace
