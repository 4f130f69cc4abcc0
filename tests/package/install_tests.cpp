// The installer as a user runs it, silently, in a prefix of its own: the
// product and the try-out into Program Files, the console started through its
// Start-menu entry, the driver installed and started from the try-out, one
// real batch held by the installed korvelctl and answered, and the
// uninstaller that leaves nothing behind; what an install holds, where it
// may go and its permissions, and the shipped programs' runtime.
#include <windows.h>
#include <shlobj.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "install_support.h"
#include "unique_any.h"

using namespace package_test;

TEST_F(Installed, ConsoleFromTheStartMenuGatesARealProgramAndTheUninstallerLeavesNothing)
{
    const Link link = ReadLink(MenuDir() + L"\\KorvelGUI.lnk");
    ASSERT_EQ(InstallDir() + L"\\KorvelGUI.exe", link.target);
    EXPECT_EQ(InstallDir(), link.directory);
    EXPECT_EQ(InstallDir() + L"\\Uninstall.exe", ReadLink(MenuDir() + L"\\Uninstall.lnk").target);

    remote::Program app(link.target, link.directory);
    ASSERT_TRUE(app.Started());
    HWND main = remote::WaitForWindow(app.Pid(), L"KorvelGUI");
    ASSERT_NE(nullptr, main);
    ASSERT_NO_FATAL_FAILURE(InstallDriverFrom(main, true));
    EXPECT_EQ(Contents(TryOutDriver()), Contents(DriverFile())) << "the driver is the try-out's";
    if (Win64()) {
        EXPECT_FALSE(Exists(RedirectedDriverFolder())) << "something went to the redirected folder";
    }

    std::optional<standin::Client> client(std::in_place);
    client->Reset();
    remote::Click(main, 1004);
    client->WaitFor(IOCTL_REGISTER_EVENT);

    const std::wstring exeA = GetProgramDir() + L"standin_held_a.exe", exeB = GetProgramDir() + L"standin_held_b.exe";
    const std::wstring markA = TempMarker(L"a"), markB = TempMarker(L"b");
    Child hold(Quoted(InstallDir() + L"\\korvelctl.exe") + L" hold --timeout 60 " + Quoted(exeA) + L" " +
                   Quoted(markA) + L" -- " + Quoted(exeB) + L" " + Quoted(markB),
               InstallDir());
    ASSERT_TRUE(hold.Started());
    HWND dialog = remote::WaitForWindow(app.Pid(), L"Greylisted process", 20000);
    ASSERT_NE(nullptr, dialog) << hold.Output();
    remote::ListView list(app.Handle(), ::GetDlgItem(dialog, 1007));
    for (int i = 0; i < 100 && list.Count() < 2; ++i) {
        ::Sleep(20);
    }
    ASSERT_EQ(2, list.Count());
    // Long paths are shown shortened in the middle; the file name stays.
    auto endsWith = [](const std::wstring& s, const std::wstring& end) {
        return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
    };
    EXPECT_TRUE(endsWith(list.Text(0, 2), L"\\standin_held_a.exe")) << Narrow(list.Text(0, 2));
    EXPECT_TRUE(endsWith(list.Text(1, 2), L"\\standin_held_b.exe")) << Narrow(list.Text(1, 2));
    list.SetChecked(0, true);
    // The prompt takes no answer in its first second.
    ASSERT_TRUE(remote::AnswerUntilGone(dialog, [dialog] { remote::Click(dialog, IDOK); }));
    ASSERT_EQ(0u, hold.Wait(30000)) << hold.Output();
    EXPECT_NE(std::string::npos, hold.Output().find(Narrow(exeA) + " denied: terminated")) << hold.Output();
    EXPECT_NE(std::string::npos, hold.Output().find(Narrow(exeB) + " allowed: resumed")) << hold.Output();
    for (int i = 0; i < 250 && !Exists(markB); ++i) {
        ::Sleep(20);
    }
    EXPECT_TRUE(Exists(markB)) << "the allowed program ran";
    EXPECT_FALSE(Exists(markA)) << "the denied program never ran";

    // The console goes; the driver it started keeps running.
    ::PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(0u, app.WaitForExit(10000));
    ASSERT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));

    client.reset();  // an open handle keeps the driver loaded, as on Windows
    UninstallAndWait();
    ExpectNothingLeft();
}

// --- Replacing an install, the try-out, the driver file ---------------------

// The try-out is chosen each time: installed again without /TRYOUT, the
// earlier install's try-out is gone and not put back.
TEST_F(Installed, TheTryOutIsNotCarriedOverToTheNextInstall)
{
    ASSERT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S"));
    EXPECT_EQ(kProduct, Tree(InstallDir()));
    UninstallAndWait();
    ExpectNothingLeft();
}

// A driver the operator put in the try-out's place (the real one) is never
// overwritten by an install, nor removed by an uninstall.
TEST_F(Installed, ADriverFileTheInstallerDidNotWriteIsNeitherOverwrittenNorRemoved)
{
    const std::wstring driver = InstallDir() + L"\\i386\\korvel.sys";
    const std::string operators = "the operator's own gate driver";
    {
        std::ofstream out(Narrow(driver), std::ios::binary | std::ios::trunc);
        out << operators;
    }
    ASSERT_EQ(operators, Contents(driver));

    // Uninstalled: everything goes but that file.
    UninstallAndWait(UninstalledButForOthersFiles);
    EXPECT_EQ(operators, Contents(driver));
    EXPECT_FALSE(Exists(InstallDir() + L"\\KorvelGUI.exe"));
    EXPECT_FALSE(KeyExists(kUninstallKey));

    // Installed again with the try-out: the file stays as it is, the rest comes.
    ASSERT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT"));
    EXPECT_EQ(kInstalled, Tree(InstallDir()));
    EXPECT_EQ(operators, Contents(driver));

    UninstallAndWait(UninstalledButForOthersFiles);
    EXPECT_EQ(operators, Contents(driver));
    const std::set<std::wstring> left = {L"i386\\", L"i386\\korvel.sys"};
    EXPECT_EQ(left, Tree(InstallDir()));
    EXPECT_FALSE(KeyExists(kUninstallKey));
}

TEST_F(Installed, AddRemoveProgramsHasTheLinksTheSizeAndTheIcon)
{
    typedef handles::UniqueAny<handles::CloseWith<HKEY, LSTATUS, ::RegCloseKey>> UniqueRegKey;
    UniqueRegKey key;
    HKEY raw = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ, &raw));
    key.reset(raw);
    EXPECT_EQ(L"KorvelGUI", EntryValue(L"DisplayName"));
    EXPECT_EQ(L"Korvel", EntryValue(L"Publisher"));
    EXPECT_EQ(InstallDir() + L"\\KorvelGUI.exe", EntryValue(L"DisplayIcon"));
    // The build names no web pages: both open the installed help.
    EXPECT_EQ(InstallDir() + L"\\Help.txt", EntryValue(L"URLInfoAbout"));
    EXPECT_EQ(InstallDir() + L"\\Help.txt", EntryValue(L"HelpLink"));
    EXPECT_NE(std::string::npos, Contents(InstallDir() + L"\\Help.txt").find("Run KorvelGUI.exe as an administrator"));
    DWORD sizeKb = 0, bytes = sizeof(sizeKb), type = 0;
    ASSERT_EQ(ERROR_SUCCESS, ::RegQueryValueExW(key.get(), L"EstimatedSize", nullptr, &type,
                                                reinterpret_cast<BYTE*>(&sizeKb), &bytes));
    EXPECT_EQ(static_cast<DWORD>(REG_DWORD), type);
    size_t total = 0;
    for (const std::wstring& entry : Tree(InstallDir())) {
        if (entry.back() != L'\\') {
            total += Contents(InstallDir() + L"\\" + entry).size();
        }
    }
    EXPECT_GE(sizeKb, total / 1024);
    EXPECT_LE(sizeKb, total / 1024 + 16);
}

// What the installer puts in place is what the build's bin/ holds (signed
// there, checked by package_contents), and the uninstaller it writes is the
// one the build signed.
TEST_F(Installed, InstalledFilesAreTheSignedOnesOfTheBuild)
{
    ExpectTheBuildsFiles(InstallDir());
    EXPECT_EQ(Contents(GetProgramDir() + L"..\\packaging\\Uninstall.exe"), Contents(InstallDir() + L"\\Uninstall.exe"));
}

// --- Where it may be installed ----------------------------------------------


// Only a folder under Program Files, which only administrators may change.
TEST_F(FreshPrefix, SilentInstallRefusesAFolderOutsideProgramFiles)
{
    const std::wstring programFiles = KnownFolder(CSIDL_PROGRAM_FILES);
    const std::wstring refused[] = {L"C:\\KorvelGUI", programFiles + L"\\..\\KorvelGUI", programFiles,
                                    KnownFolder(CSIDL_PERSONAL) + L"\\KorvelGUI"};
    for (const std::wstring& folder : refused) {
        SCOPED_TRACE(Narrow(folder));
        EXPECT_EQ(2u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT /D=" + folder, 60000));
        EXPECT_FALSE(Exists(folder + L"\\KorvelGUI.exe"));
        EXPECT_FALSE(Exists(folder + L"\\i386"));
        EXPECT_FALSE(KeyExists(kUninstallKey));
    }
    EXPECT_FALSE(Exists(L"C:\\KorvelGUI"));

    // Another folder under Program Files is taken, also named through the
    // short name of Program Files.
    wchar_t shortName[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetShortPathNameW(programFiles.c_str(), shortName, MAX_PATH));
    ASSERT_NE(programFiles, std::wstring(shortName)) << "Program Files has a short name of its own";
    const std::wstring other = programFiles + L"\\Gate Console";
    EXPECT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S /D=" + shortName + L"\\Gate Console"));
    EXPECT_TRUE(Exists(other + L"\\KorvelGUI.exe"));
}

// The install folder's own permissions: SYSTEM and Administrators full
// control, Users read and execute, nothing inherited. No broad group may
// change a file in it or swap one. (Wine reads a DACL back from the mode
// bits: SYSTEM, the owner and Everyone.)
void ExpectOwnPermissions(const std::wstring& folder)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    PACL dacl = nullptr;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              ::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &dacl, nullptr, &sd));
    ASSERT_NE(nullptr, dacl);
    const WELL_KNOWN_SID_TYPE broad[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid, WinInteractiveSid};
    const DWORD change = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                         GENERIC_WRITE | GENERIC_ALL;
    bool systemFull = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
        if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
            continue;
        }
        PSID sid = &ace->SidStart;
        systemFull = systemFull ||
                     (::IsWellKnownSid(sid, WinLocalSystemSid) && (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS);
        for (WELL_KNOWN_SID_TYPE type : broad) {
            if (::IsWellKnownSid(sid, type)) {
                EXPECT_EQ(0u, ace->Mask & change) << "broad group " << type << " may change the folder";
            }
        }
    }
    EXPECT_TRUE(systemFull);
    ::LocalFree(sd);
}

TEST_F(Installed, InstallFolderHasItsOwnPermissions)
{
    ExpectOwnPermissions(InstallDir());
}

// A folder that was there before, open to everyone (as one made under a
// writable parent inherits): the installer's permissions replace its own,
// on the folder and on what it holds.
TEST_F(FreshPrefix, InstallClosesAnInstallFolderThatWasOpenToEveryone)
{
    ASSERT_TRUE(::CreateDirectoryW(InstallDir().c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((InstallDir() + L"\\i386").c_str(), nullptr));
    EXPLICIT_ACCESSW everyone = {};
    everyone.grfAccessPermissions = GENERIC_ALL;
    everyone.grfAccessMode = SET_ACCESS;
    everyone.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    everyone.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    everyone.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    wchar_t name[] = L"Everyone";
    everyone.Trustee.ptstrName = name;
    PACL open = nullptr;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), ::SetEntriesInAclW(1, &everyone, nullptr, &open));
    for (const std::wstring& folder : {InstallDir(), InstallDir() + L"\\i386"}) {
        wchar_t path[MAX_PATH] = {};
        folder.copy(path, MAX_PATH - 1);
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  ::SetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, open,
                                          nullptr));
    }
    ::LocalFree(open);

    ASSERT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT"));
    ASSERT_EQ(kInstalled, Tree(InstallDir()));
    for (const std::wstring& path : {InstallDir(), InstallDir() + L"\\i386", InstallDir() + L"\\i386\\korvel.sys",
                                     InstallDir() + L"\\ostrel.dll"}) {
        SCOPED_TRACE(Narrow(path));
        ExpectOwnPermissions(path);
    }
}

// --- The runtime DLLs -------------------------------------------------------

namespace {

std::wstring TempDir()
{
    wchar_t dir[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, dir);
    return dir;
}

std::wstring FreshFolder(const std::wstring& name)
{
    const std::wstring folder = TempDir() + name;
    for (const std::wstring& entry : Tree(folder)) {
        ::DeleteFileW((folder + L"\\" + entry).c_str());
    }
    ::CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

bool Planted()
{
    return Exists(TempDir() + L"korvel-planted-libgcc_s_dw2-1.txt") ||
           Exists(TempDir() + L"korvel-planted-libwinpthread-1.txt");
}

// PATH with one more folder in front, for the life of the object.
class PathInFront {
public:
    explicit PathInFront(const std::wstring& folder)
    {
        wchar_t old[32768] = {};
        ::GetEnvironmentVariableW(L"PATH", old, 32768);
        m_old = old;
        ::SetEnvironmentVariableW(L"PATH", (folder + L";" + m_old).c_str());
    }
    ~PathInFront() { ::SetEnvironmentVariableW(L"PATH", m_old.c_str()); }
    PathInFront(const PathInFront&) = delete;
    PathInFront& operator=(const PathInFront&) = delete;

private:
    std::wstring m_old;
};

}  // namespace

// korvelctl alone in a folder (it runs as an administrator), and the console
// as the product ZIP leaves it, started with runtime DLLs of the same names
// in the current folder and on PATH: neither loads those.
TEST_F(FreshPrefix, ShippedProgramsLoadTheirRuntimeOnlyFromBesideThemselves)
{
    const std::wstring bin = GetProgramDir() + L"..\\bin\\";
    const std::wstring planted = GetProgramDir() + L"planted";
    ASSERT_TRUE(Exists(planted + L"\\libgcc_s_dw2-1.dll"));
    const std::wstring alone = FreshFolder(L"korvel-alone"), product = FreshFolder(L"korvel-product");
    ASSERT_TRUE(::CopyFileW((bin + L"korvelctl.exe").c_str(), (alone + L"\\korvelctl.exe").c_str(), FALSE));
    for (const wchar_t* name : {L"KorvelGUI.exe", L"ostrel.dll", L"libgcc_s_dw2-1.dll", L"libwinpthread-1.dll"}) {
        ASSERT_TRUE(::CopyFileW((bin + name).c_str(), (product + L"\\" + name).c_str(), FALSE));
    }

    for (bool onPath : {false, true}) {
        SCOPED_TRACE(onPath ? "planted on PATH" : "planted in the current folder");
        ::DeleteFileW((TempDir() + L"korvel-planted-libgcc_s_dw2-1.txt").c_str());
        ::DeleteFileW((TempDir() + L"korvel-planted-libwinpthread-1.txt").c_str());
        std::unique_ptr<PathInFront> path;
        if (onPath) {
            path.reset(new PathInFront(planted));
        }
        const std::wstring cwd = onPath ? TempDir() : planted;
        {
            Child tool(Quoted(alone + L"\\korvelctl.exe") + L" help", cwd);
            ASSERT_TRUE(tool.Started());
            EXPECT_EQ(0u, tool.Wait(30000));
            EXPECT_NE(std::string::npos, tool.Output().find("hold")) << tool.Output();
        }
        {
            remote::Program console(product + L"\\KorvelGUI.exe", cwd);
            ASSERT_TRUE(console.Started());
            HWND main = remote::WaitForWindow(console.Pid(), L"KorvelGUI", 20000);
            EXPECT_NE(nullptr, main) << "the console started";
            ::PostMessageW(main, WM_CLOSE, 0, 0);
            EXPECT_EQ(0u, console.WaitForExit(15000));
        }
        EXPECT_FALSE(Planted()) << "a planted runtime DLL was loaded";
    }
}
