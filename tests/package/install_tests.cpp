// The installer as a user runs it, silently, in a prefix of its own: the
// product and the try-out into Program Files, the console started through its
// Start-menu entry, the driver installed and started from the try-out, one
// real batch held by the installed korvelctl and answered; then the
// uninstaller, which leaves nothing behind, or refuses and removes nothing.
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "child_process.h"
#include "client.h"
#include "narrow.h"
#include "remote.h"
#include "test_prefix.h"
#include "unique_any.h"

namespace {

const wchar_t kService[] = L"Zanteth";
const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvelGUI";
const wchar_t kVendorKey[] = L"Software\\Korvel";

const std::set<std::wstring> kInstalled = {
    L"KorvelGUI.exe", L"ostrel.dll", L"libgcc_s_dw2-1.dll", L"libwinpthread-1.dll", L"Uninstall.exe",
    L"korvelctl.exe", L"i386\\", L"i386\\korvel.sys", L"amd64\\", L"amd64\\korvel.sys"};
const std::set<std::wstring> kMenu = {L"KorvelGUI.lnk", L"Uninstall.lnk"};

using standin::Narrow;
std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

std::wstring ThisDir()
{
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path);
    return dir.substr(0, dir.rfind(L'\\') + 1);
}

// The packages lie in the build tree's packages\, beside test-bin\.
std::wstring Setup() { return ThisDir() + L"..\\packages\\" KORVEL_SETUP_NAME; }

std::wstring Folder(int csidl)
{
    wchar_t path[MAX_PATH] = {};
    ::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
    return path;
}
// The 32-bit installer's Program Files: "Program Files (x86)" on 64-bit Windows.
std::wstring InstallDir() { return Folder(CSIDL_PROGRAM_FILES) + L"\\KorvelGUI"; }
std::wstring MenuDir() { return Folder(CSIDL_COMMON_PROGRAMS) + L"\\KorvelGUI"; }
std::wstring UserMenuDir() { return Folder(CSIDL_PROGRAMS) + L"\\KorvelGUI"; }
bool Win64() { return test_support::ThisPrefix() == test_support::Prefix::Win64; }
// The installed driver in the real System32, which this 32-bit program
// reaches through Sysnative on 64-bit Windows.
std::wstring DriverFile()
{
    return Folder(CSIDL_WINDOWS) + (Win64() ? L"\\Sysnative" : L"\\System32") + L"\\drivers\\Zanteth.sys";
}
// Where a 32-bit program's System32\drivers is redirected to on 64-bit Windows.
std::wstring RedirectedDriverFolder() { return Folder(CSIDL_WINDOWS) + L"\\SysWOW64\\drivers"; }
// The try-out's driver for the prefix's kernel.
std::wstring TryOutDriver() { return InstallDir() + L"\\" + test_support::DriverFolder() + L"\\korvel.sys"; }

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool KeyExists(const std::wstring& key)
{
    HKEY h = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
        return false;
    }
    ::RegCloseKey(h);
    return true;
}

// Every file and folder under `dir`, relative, folders ending in a backslash.
std::set<std::wstring> Tree(const std::wstring& dir, const std::wstring& prefix = L"")
{
    std::set<std::wstring> out;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return out;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            out.insert(prefix + name + L"\\");
            for (const std::wstring& inner : Tree(dir + L"\\" + name, prefix + name + L"\\")) {
                out.insert(inner);
            }
        } else {
            out.insert(prefix + name);
        }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return out;
}

std::string Contents(const std::wstring& path)
{
    handles::UniqueKernelHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                                   nullptr, OPEN_EXISTING, 0, nullptr));
    std::string bytes;
    char chunk[65536];
    DWORD got = 0;
    while (file && ::ReadFile(file.get(), chunk, sizeof(chunk), &got, nullptr) && got)
        bytes.append(chunk, got);
    return bytes;
}

// A program run with its output collected.
using Child = test_support::ChildProcess;

struct Link {
    std::wstring target;
    std::wstring directory;
};

Link ReadLink(const std::wstring& path)
{
    Link link;
    IShellLinkW* shell = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(&shell)))) {
        return link;
    }
    IPersistFile* file = nullptr;
    if (SUCCEEDED(shell->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
        if (SUCCEEDED(file->Load(path.c_str(), STGM_READ))) {
            wchar_t buffer[MAX_PATH] = {};
            if (SUCCEEDED(shell->GetPath(buffer, MAX_PATH, nullptr, 0))) {
                link.target = buffer;
            }
            buffer[0] = 0;
            if (SUCCEEDED(shell->GetWorkingDirectory(buffer, MAX_PATH))) {
                link.directory = buffer;
            }
        }
        file->Release();
    }
    shell->Release();
    return link;
}

using standin::ServiceState;

bool WaitFor(bool (*done)(), DWORD ms)
{
    for (DWORD waited = 0; !done() && waited < ms; waited += 100) {
        ::Sleep(100);
    }
    return done();
}

void InstallWithTryOut()
{
    Child setup(Quoted(Setup()) + L" /S /TRYOUT");
    ASSERT_TRUE(setup.Started()) << Narrow(Setup());
    ASSERT_EQ(0u, setup.Wait(120000)) << "the silent install";
    ASSERT_EQ(kInstalled, Tree(InstallDir()));
    ASSERT_EQ(kMenu, Tree(MenuDir()));
}

void ExpectStillInstalled()
{
    EXPECT_EQ(kInstalled, Tree(InstallDir()));
    EXPECT_EQ(kMenu, Tree(MenuDir()));
    EXPECT_TRUE(KeyExists(kUninstallKey));
}

void ExpectNothingLeft()
{
    EXPECT_FALSE(Exists(InstallDir())) << "left: " << Tree(InstallDir()).size() << " entries";
    EXPECT_FALSE(Exists(MenuDir()));
    EXPECT_FALSE(Exists(UserMenuDir()));
    EXPECT_FALSE(standin::ServiceExists(kService));
    EXPECT_FALSE(Exists(DriverFile()));
    if (Win64()) {
        EXPECT_FALSE(Exists(RedirectedDriverFolder())) << "something went to the redirected folder";
    }
    EXPECT_FALSE(KeyExists(kUninstallKey));
    EXPECT_FALSE(KeyExists(kVendorKey));
}

// The uninstaller copies itself to the temporary folder and returns at once;
// its copy works on: wait until its last step, the vendor key, is done.
void UninstallAndWait()
{
    Child uninstall(Quoted(InstallDir() + L"\\Uninstall.exe") + L" /S");
    ASSERT_TRUE(uninstall.Started());
    EXPECT_EQ(0u, uninstall.Wait(60000));
    EXPECT_TRUE(WaitFor([] { return !Exists(InstallDir()) && !KeyExists(kVendorKey); }, 60000));
}

std::wstring Marker(const wchar_t* tag)
{
    wchar_t dir[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, dir);
    std::wstring path = std::wstring(dir) + L"korvel-package-" + tag + L".txt";
    ::DeleteFileW(path.c_str());
    return path;
}

}  // namespace

class Installed : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::CoInitialize(nullptr);
        ASSERT_NO_FATAL_FAILURE(InstallWithTryOut());
    }
    void TearDown() override { ::CoUninitialize(); }
};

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
    remote::Click(main, 1000);
    ASSERT_TRUE(remote::WaitForItemText(main, 1006, L"Status: Driver is installed"));
    remote::Click(main, 1001);
    ASSERT_TRUE(remote::WaitForItemText(main, 1006, L"Status: Driver is started"));
    EXPECT_EQ(Contents(TryOutDriver()), Contents(DriverFile())) << "the driver is the try-out's";
    if (Win64()) {
        EXPECT_FALSE(Exists(RedirectedDriverFolder())) << "something went to the redirected folder";
    }

    standin::Client client;
    client.Reset();
    remote::Click(main, 1004);
    client.WaitFor(IOCTL_REGISTER_EVENT);

    const std::wstring exeA = ThisDir() + L"standin_held_a.exe", exeB = ThisDir() + L"standin_held_b.exe";
    const std::wstring markA = Marker(L"a"), markB = Marker(L"b");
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

    UninstallAndWait();
    ExpectNothingLeft();
}

// Installed but not running, and never installed: the uninstaller removes
// what there is and leaves nothing. The driver is installed as a user
// installs it, with the installed console's Install (the library's export),
// so the service and the driver file in System32\Drivers both exist.
TEST_F(Installed, UninstallerRemovesAStoppedDriverService)
{
    {
        remote::Program app(InstallDir() + L"\\KorvelGUI.exe", InstallDir());
        ASSERT_TRUE(app.Started());
        HWND main = remote::WaitForWindow(app.Pid(), L"KorvelGUI");
        ASSERT_NE(nullptr, main);
        remote::Click(main, 1000);
        ASSERT_TRUE(remote::WaitForItemText(main, 1006, L"Status: Driver is installed"));
        ::PostMessageW(main, WM_CLOSE, 0, 0);
        EXPECT_EQ(0u, app.WaitForExit(10000));
    }
    ASSERT_EQ(static_cast<DWORD>(SERVICE_STOPPED), ServiceState(kService));
    ASSERT_TRUE(Exists(DriverFile())) << "installed by the export";
    EXPECT_EQ(Contents(TryOutDriver()), Contents(DriverFile()));
    UninstallAndWait();
    ExpectNothingLeft();
}

TEST_F(Installed, UninstallerWithoutADriverServiceLeavesNothing)
{
    ASSERT_FALSE(standin::ServiceExists(kService));
    UninstallAndWait();
    ExpectNothingLeft();
}

// A visible window of `pid` one of whose controls shows a text containing `part`.
HWND WaitForWindowSaying(DWORD pid, const std::wstring& part, DWORD ms)
{
    return remote::WaitForWindow(
        pid,
        [&part](HWND hwnd) {
            for (const std::wstring& text : remote::ChildTexts(hwnd)) {
                if (text.find(part) != std::wstring::npos) {
                    return true;
                }
            }
            return false;
        },
        ms);
}

void RegisterUnstoppableService()
{
    {
        handles::UniqueService scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ASSERT_TRUE(scm);
        const std::wstring binary = Quoted(ThisDir() + L"unstoppable_service.exe");
        handles::UniqueService service(::CreateServiceW(scm.get(), kService, L"Zanteth Driver", SERVICE_ALL_ACCESS,
                                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                                        SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr,
                                                        nullptr, nullptr, nullptr));
        ASSERT_TRUE(service);
        ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr));
    }
    ASSERT_TRUE(WaitFor([] { return ServiceState(kService) == SERVICE_RUNNING; }, 10000));
}

// A service under the gate's name that does not accept the stop control:
// the uninstaller refuses and removes nothing.
TEST_F(Installed, UninstallerRefusesWhileTheServiceCannotBeStopped)
{
    ASSERT_NO_FATAL_FAILURE(RegisterUnstoppableService());

    // Run in place (_?=) so that its own exit code is seen.
    Child uninstall(Quoted(InstallDir() + L"\\Uninstall.exe") + L" /S _?=" + InstallDir());
    ASSERT_TRUE(uninstall.Started());
    const DWORD code = uninstall.Wait(60000);
    EXPECT_EQ(2u, code) << "aborted";
    ExpectStillInstalled();
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));
}

// The same, run by hand: it says why.
TEST_F(Installed, UninstallerSaysWhyItRefuses)
{
    ASSERT_NO_FATAL_FAILURE(RegisterUnstoppableService());
    Child uninstall(Quoted(InstallDir() + L"\\Uninstall.exe") + L" _?=" + InstallDir());
    ASSERT_TRUE(uninstall.Started());
    HWND confirm = WaitForWindowSaying(uninstall.Pid(), L"&Uninstall", 20000);
    ASSERT_NE(nullptr, confirm);
    remote::Click(confirm, IDOK);  // the confirmation page's "Uninstall"
    HWND box = WaitForWindowSaying(uninstall.Pid(), L"The driver service Zanteth is running and could not be stopped", 20000);
    ASSERT_NE(nullptr, box);
    bool advice = false;
    for (const std::wstring& text : remote::ChildTexts(box)) {
        advice = advice || text.find(L"Nothing was uninstalled.") != std::wstring::npos;
    }
    EXPECT_TRUE(advice);
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_TRUE(remote::WaitGone(box));
    ExpectStillInstalled();
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));
}
