// The console's shortcuts, as the installer leaves them: each asks the shell
// to start it elevated. The console runs "asInvoker", so from a plain
// shortcut an administrator gets a filtered token on Windows, and every
// button fails. (Wine gives every program a full token, so what is checked
// here is the link file itself, as the shell reads it.)
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "narrow.h"
#include "temp_files.h"

namespace {

using standin::Narrow;

// The shell link header: HeaderSize 0x4C, then the link's class id, then
// LinkFlags at offset 0x14.
const size_t kHeaderSize = 0x4C;
const size_t kLinkFlagsAt = 0x14;
const uint32_t kRunAsUser = 0x2000;  // SLDF_RUNAS_USER

using test_support::Quoted;

std::wstring ThisDir()
{
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path);
    return dir.substr(0, dir.rfind(L'\\') + 1);
}

// The packages lie in the build tree's packages\, beside test-bin\.
std::wstring SetupExe() { return ThisDir() + L"..\\packages\\" KORVEL_SETUP_NAME; }

std::wstring KnownFolder(int csidl)
{
    wchar_t path[MAX_PATH] = {};
    ::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
    return path;
}
std::wstring InstallDir() { return KnownFolder(CSIDL_PROGRAM_FILES) + L"\\KorvelGUI"; }
std::wstring Console() { return InstallDir() + L"\\KorvelGUI.exe"; }
std::wstring MenuLink() { return KnownFolder(CSIDL_COMMON_PROGRAMS) + L"\\KorvelGUI\\KorvelGUI.lnk"; }

bool IsFile(const std::wstring& path)
{
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<unsigned char> Bytes(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// LinkFlags of the shell link at `path`; nullopt when it is none.
std::optional<uint32_t> LinkFlags(const std::wstring& path)
{
    static const unsigned char header[20] = {0x4C, 0, 0, 0, 0x01, 0x14, 0x02, 0, 0, 0,
                                             0,    0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    const std::vector<unsigned char> bytes = Bytes(path);
    if (bytes.size() < kHeaderSize || std::memcmp(bytes.data(), header, sizeof(header)) != 0) {
        return std::nullopt;
    }
    uint32_t flags = 0;
    std::memcpy(&flags, bytes.data() + kLinkFlagsAt, sizeof(flags));
    return flags;
}

struct Target {
    std::wstring path;
    std::wstring directory;
};

// Where the shell starts the link at `path`.
Target TargetOf(const std::wstring& path)
{
    Target target;
    IShellLinkW* shell = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&shell)))) {
        return target;
    }
    IPersistFile* file = nullptr;
    if (SUCCEEDED(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        wchar_t buffer[MAX_PATH] = {};
        if (SUCCEEDED(file->Load(path.c_str(), STGM_READ)) && SUCCEEDED(shell->GetPath(buffer, MAX_PATH, nullptr, 0))) {
            target.path = buffer;
            buffer[0] = 0;
            if (SUCCEEDED(shell->GetWorkingDirectory(buffer, MAX_PATH))) {
                target.directory = buffer;
            }
        }
        file->Release();
    }
    shell->Release();
    return target;
}

// Every shell link under `dir`, in its subfolders too.
void FindLinks(const std::wstring& dir, std::vector<std::wstring>& out)
{
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            FindLinks(dir + L"\\" + name, out);
        } else if (name.size() > 4 && ::lstrcmpiW(name.c_str() + name.size() - 4, L".lnk") == 0) {
            out.push_back(dir + L"\\" + name);
        }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
}

DWORD SilentInstall()
{
    test_support::ChildProcess setup(Quoted(SetupExe()) + L" /S");
    if (!setup.Started()) {
        ADD_FAILURE() << "cannot start " << Narrow(SetupExe());
        return STILL_ACTIVE;
    }
    return setup.Wait(120000);
}

class Shortcuts : public ::testing::Test {
protected:
    void SetUp() override { ::CoInitialize(nullptr); }
    void TearDown() override { ::CoUninitialize(); }
};

// The Start-menu entry, and any other link to the console on a desktop or in
// a Start menu, for all users or this one.
TEST_F(Shortcuts, EveryShortcutToTheConsoleRunsItAsAdministrator)
{
    ASSERT_EQ(0u, SilentInstall());
    std::vector<std::wstring> links;
    for (int csidl : {CSIDL_COMMON_PROGRAMS, CSIDL_PROGRAMS, CSIDL_COMMON_DESKTOPDIRECTORY, CSIDL_DESKTOPDIRECTORY}) {
        FindLinks(KnownFolder(csidl), links);
    }
    bool menuEntry = false;
    for (const std::wstring& link : links) {
        const Target target = TargetOf(link);
        if (::lstrcmpiW(target.path.c_str(), Console().c_str()) != 0) {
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
    const std::wstring menu = KnownFolder(CSIDL_COMMON_PROGRAMS) + L"\\KorvelGUI";
    ASSERT_TRUE(::CreateDirectoryW(menu.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW(MenuLink().c_str(), nullptr));

    EXPECT_EQ(0u, SilentInstall());
    EXPECT_TRUE(IsFile(Console()));
    EXPECT_TRUE(IsFile(menu + L"\\Uninstall.lnk"));
    EXPECT_FALSE(IsFile(MenuLink()));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(MenuLink().c_str())) << "the folder in its place went";
}

}  // namespace
