// The installer as a user runs it, silently, in a prefix of its own: the
// product and the try-out into Program Files, the console started through its
// Start-menu entry, the driver installed and started from the try-out, one
// real batch held by the installed korvelctl and answered; then the
// uninstaller, which leaves nothing behind, or refuses and removes nothing.
#include <windows.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <commctrl.h>
#include <tlhelp32.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <iostream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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
    L"KorvelGUI.exe", L"ostrel.dll", L"libgcc_s_dw2-1.dll", L"libwinpthread-1.dll", L"LICENSE.txt", L"Help.txt",
    L"Uninstall.exe", L"korvelctl.exe", L"i386\\", L"i386\\korvel.sys", L"amd64\\", L"amd64\\korvel.sys"};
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
std::wstring SetupExe() { return ThisDir() + L"..\\packages\\" KORVEL_SETUP_NAME; }

std::wstring KnownFolder(int csidl)
{
    wchar_t path[MAX_PATH] = {};
    ::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
    return path;
}
// The 32-bit installer's Program Files: "Program Files (x86)" on 64-bit Windows.
std::wstring InstallDir() { return KnownFolder(CSIDL_PROGRAM_FILES) + L"\\KorvelGUI"; }
std::wstring MenuDir() { return KnownFolder(CSIDL_COMMON_PROGRAMS) + L"\\KorvelGUI"; }
std::wstring UserMenuDir() { return KnownFolder(CSIDL_PROGRAMS) + L"\\KorvelGUI"; }
bool Win64() { return test_support::ThisPrefix() == test_support::Prefix::Win64; }
// The installed driver in the real System32, which this 32-bit program
// reaches through Sysnative on 64-bit Windows.
std::wstring DriverFile()
{
    return KnownFolder(CSIDL_WINDOWS) + (Win64() ? L"\\Sysnative" : L"\\System32") + L"\\drivers\\Zanteth.sys";
}
// Where a 32-bit program's System32\drivers is redirected to on 64-bit Windows.
std::wstring RedirectedDriverFolder() { return KnownFolder(CSIDL_WINDOWS) + L"\\SysWOW64\\drivers"; }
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

bool WaitFor(const std::function<bool()>& done, DWORD ms)
{
    for (DWORD waited = 0; !done() && waited < ms; waited += 100) {
        ::Sleep(100);
    }
    return done();
}

void InstallWithTryOut()
{
    Child setup(Quoted(SetupExe()) + L" /S /TRYOUT");
    ASSERT_TRUE(setup.Started()) << Narrow(SetupExe());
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
void UninstallAndWait(const std::function<bool()>& done = [] { return !Exists(InstallDir()) && !KeyExists(kVendorKey); })
{
    Child uninstall(Quoted(InstallDir() + L"\\Uninstall.exe") + L" /S");
    ASSERT_TRUE(uninstall.Started());
    EXPECT_EQ(0u, uninstall.Wait(60000));
    EXPECT_TRUE(WaitFor(done, 60000));
}

// Done, but for files the installer did not write.
bool UninstalledButForOthersFiles()
{
    return !Exists(InstallDir() + L"\\Uninstall.exe") && !KeyExists(kUninstallKey);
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

    std::optional<standin::Client> client(std::in_place);
    client->Reset();
    remote::Click(main, 1004);
    client->WaitFor(IOCTL_REGISTER_EVENT);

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

    client.reset();  // an open handle keeps the driver loaded, as on Windows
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

// --- A console of this install running and monitoring ----------------------

namespace {

void Key(WORD vk)
{
    INPUT input[2] = {};
    for (INPUT& in : input) {
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = vk;
        in.ki.wScan = static_cast<WORD>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    }
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    ::SendInput(2, input, sizeof(INPUT));
}

struct CaptionSearch {
    const std::wstring* caption;
    HWND found;
};

BOOL CALLBACK MatchCaption(HWND hwnd, LPARAM param)
{
    CaptionSearch* search = reinterpret_cast<CaptionSearch*>(param);
    if (::IsWindowVisible(hwnd) && remote::Text(hwnd).compare(0, search->caption->size(), *search->caption) == 0) {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// A visible top-level window of any process whose caption begins with
// `caption` (NSIS ends its captions with a space).
HWND WaitForTopWindow(const std::wstring& caption, DWORD ms)
{
    for (DWORD waited = 0;; waited += 50) {
        CaptionSearch search{&caption, nullptr};
        ::EnumWindows(MatchCaption, reinterpret_cast<LPARAM>(&search));
        if (search.found || waited >= ms) {
            return search.found;
        }
        ::Sleep(50);
    }
}

DWORD PidOf(HWND hwnd)
{
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    return pid;
}

// Presses `vk` on `target` until `gone` is true, within the time: a real key
// press when `target` is in front, else the key's messages posted to it, which
// its dialog loop handles as it handles a key (under load the window in front
// may stay another's).
bool PressUntil(HWND target, WORD vk, const std::function<bool()>& gone, DWORD ms)
{
    for (DWORD waited = 0; waited < ms; waited += 250) {
        if (gone()) {
            return true;
        }
        if (::GetForegroundWindow() != target) {
            ::SetForegroundWindow(target);
        }
        if (!gone()) {
            if (::GetForegroundWindow() == target) {
                Key(vk);
            } else {
                const LPARAM scan = static_cast<LPARAM>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)) << 16;
                ::PostMessageW(target, WM_KEYDOWN, vk, scan | 1);
                ::PostMessageW(target, WM_KEYUP, vk, scan | 1 | (1u << 30) | (1u << 31));
            }
        }
        ::Sleep(250);
    }
    if (gone()) {
        return true;
    }
    HWND front = ::GetForegroundWindow();
    std::cout << "no key reached \"" << Narrow(remote::Text(target)) << "\"; in front: \""
              << Narrow(front ? remote::Text(front) : L"(none)") << "\"\n";
    return false;
}

// The installed console, started from its Start-menu entry, with the
// try-out driver installed and started, monitoring, and a prompt open for
// two held programs, the first ticked.
class MonitoringConsole {
public:
    void Start()
    {
        const Link link = ReadLink(MenuDir() + L"\\KorvelGUI.lnk");
        ASSERT_EQ(InstallDir() + L"\\KorvelGUI.exe", link.target);
        m_app.reset(new remote::Program(link.target, link.directory));
        ASSERT_TRUE(m_app->Started());
        m_main = remote::WaitForWindow(m_app->Pid(), L"KorvelGUI");
        ASSERT_NE(nullptr, m_main);
        remote::Click(m_main, 1000);
        ASSERT_TRUE(remote::WaitForItemText(m_main, 1006, L"Status: Driver is installed"));
        remote::Click(m_main, 1001);
        ASSERT_TRUE(remote::WaitForItemText(m_main, 1006, L"Status: Driver is started"));
        standin::Client client;
        client.Reset();
        remote::Click(m_main, 1004);
        client.WaitFor(IOCTL_REGISTER_EVENT);

        m_exeA = ThisDir() + L"standin_held_a.exe";
        m_exeB = ThisDir() + L"standin_held_b.exe";
        m_markA = Marker(L"a");
        m_markB = Marker(L"b");
        m_hold.reset(new Child(Quoted(InstallDir() + L"\\korvelctl.exe") + L" hold --timeout 120 " + Quoted(m_exeA) +
                                   L" " + Quoted(m_markA) + L" -- " + Quoted(m_exeB) + L" " + Quoted(m_markB),
                               InstallDir()));
        ASSERT_TRUE(m_hold->Started());
        m_prompt = remote::WaitForWindow(m_app->Pid(), L"Greylisted process", 20000);
        ASSERT_NE(nullptr, m_prompt) << m_hold->Output();
        remote::ListView list(m_app->Handle(), ::GetDlgItem(m_prompt, 1007));
        for (int i = 0; i < 100 && list.Count() < 2; ++i) {
            ::Sleep(20);
        }
        ASSERT_EQ(2, list.Count());
        list.SetChecked(0, true);
        ASSERT_TRUE(list.Checked(0));
    }

    // The prompt was answered as its ticks stood: the first denied, the second allowed.
    void ExpectAnsweredByItsTicks()
    {
        ASSERT_EQ(0u, m_hold->Wait(30000)) << m_hold->Output();
        EXPECT_NE(std::string::npos, m_hold->Output().find(Narrow(m_exeA) + " denied: terminated")) << m_hold->Output();
        EXPECT_NE(std::string::npos, m_hold->Output().find(Narrow(m_exeB) + " allowed: resumed")) << m_hold->Output();
        for (int i = 0; i < 250 && !Exists(m_markB); ++i) {
            ::Sleep(20);
        }
        EXPECT_TRUE(Exists(m_markB)) << "the allowed program ran";
        EXPECT_FALSE(Exists(m_markA)) << "the denied program never ran";
    }

    remote::Program& App() { return *m_app; }
    HWND Main() const { return m_main; }
    HWND Prompt() const { return m_prompt; }

private:
    std::unique_ptr<remote::Program> m_app;
    std::unique_ptr<Child> m_hold;
    HWND m_main = nullptr, m_prompt = nullptr;
    std::wstring m_exeA, m_exeB, m_markA, m_markB;
};

bool InstalledConsoleRuns(DWORD pid)
{
    handles::UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// Every thread of `pid` suspended (true) or resumed: a console that hangs.
void SuspendThreadsOf(DWORD pid, bool suspend)
{
    handles::UniqueKernelHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != pid) {
            continue;
        }
        handles::UniqueKernelHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
        if (thread) {
            suspend ? ::SuspendThread(thread.get()) : ::ResumeThread(thread.get());
        }
    }
}

}  // namespace

// By hand, driven by keys: Enter on the confirmation page, Enter on the
// offer to close the console, Enter on the last page. The console answers
// its prompt as its ticks stand and ends; then everything goes.
TEST_F(Installed, UninstallerOffersToCloseAMonitoringConsoleAndThenLeavesNothing)
{
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());

    Child uninstall(Quoted(InstallDir() + L"\\Uninstall.exe"));
    ASSERT_TRUE(uninstall.Started());
    // It copies itself to the temporary folder; the copy shows the pages.
    HWND wizard = WaitForTopWindow(L"KorvelGUI Uninstall", 30000);
    ASSERT_NE(nullptr, wizard);
    const DWORD pid = PidOf(wizard);
    HWND offer = nullptr;
    auto offered = [&] {
        offer = WaitForWindowSaying(pid, L"KorvelGUI is running from this install", 0);
        return offer != nullptr;
    };
    ASSERT_TRUE(PressUntil(wizard, VK_RETURN, offered, 60000)) << "the offer to close the console";
    EXPECT_TRUE(::IsWindow(console.Prompt())) << "the prompt is still open when the offer is taken";
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService)) << "nothing removed before the answer";
    ASSERT_TRUE(PressUntil(offer, VK_RETURN, [&] { return !::IsWindow(offer); }, 20000));

    EXPECT_EQ(0u, console.App().WaitForExit(30000)) << "the console closed";
    console.ExpectAnsweredByItsTicks();
    HWND done = nullptr;
    ASSERT_TRUE(WaitFor([] { return !Exists(InstallDir() + L"\\KorvelGUI.exe"); }, 60000));
    done = WaitForWindowSaying(pid, L"Completed", 30000);
    ASSERT_NE(nullptr, done);
    EXPECT_TRUE(PressUntil(wizard, VK_RETURN, [&] { return !::IsWindow(wizard); }, 20000));
    EXPECT_TRUE(WaitFor([] { return !Exists(InstallDir()) && !KeyExists(kUninstallKey); }, 60000));
    ExpectNothingLeft();
}

// Cancel on the offer: nothing is removed, the console goes on monitoring.
TEST_F(Installed, UninstallerCancelledAtTheOfferToCloseTheConsoleRemovesNothing)
{
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());

    Child uninstall(Quoted(InstallDir() + L"\\Uninstall.exe") + L" _?=" + InstallDir());
    ASSERT_TRUE(uninstall.Started());
    HWND wizard = WaitForTopWindow(L"KorvelGUI Uninstall", 30000);
    ASSERT_NE(nullptr, wizard);
    HWND offer = nullptr;
    auto offered = [&] {
        offer = WaitForWindowSaying(uninstall.Pid(), L"KorvelGUI is running from this install", 0);
        return offer != nullptr;
    };
    ASSERT_TRUE(PressUntil(wizard, VK_RETURN, offered, 20000));
    ASSERT_TRUE(PressUntil(offer, VK_ESCAPE, [&] { return !::IsWindow(offer); }, 20000));
    EXPECT_TRUE(PressUntil(wizard, VK_RETURN, [&] { return !::IsWindow(wizard); }, 20000));
    EXPECT_EQ(1u, uninstall.Wait(30000)) << "cancelled";
    ExpectStillInstalled();
    EXPECT_TRUE(InstalledConsoleRuns(console.App().Pid()));
    EXPECT_TRUE(::IsWindow(console.Prompt()));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));
    ::PostMessageW(console.Main(), WM_CLOSE, 0, 0);
    console.ExpectAnsweredByItsTicks();
}

// Silently: the console is closed the same way, then everything goes.
TEST_F(Installed, SilentUninstallerClosesAMonitoringConsoleAndThenLeavesNothing)
{
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());
    UninstallAndWait();
    EXPECT_EQ(0u, console.App().WaitForExit(30000));
    console.ExpectAnsweredByItsTicks();
    ExpectNothingLeft();
}

// Silently, with a console that does not close (hung): it fails with a
// non-zero code and removes nothing, the driver service included.
TEST_F(Installed, SilentUninstallerFailsAndRemovesNothingWhileTheConsoleDoesNotClose)
{
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());
    SuspendThreadsOf(console.App().Pid(), true);

    Child uninstall(Quoted(InstallDir() + L"\\Uninstall.exe") + L" /S _?=" + InstallDir());
    ASSERT_TRUE(uninstall.Started());
    const DWORD code = uninstall.Wait(90000);
    SuspendThreadsOf(console.App().Pid(), false);
    EXPECT_EQ(2u, code);
    ExpectStillInstalled();
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));
    EXPECT_TRUE(Exists(DriverFile()));
    ::PostMessageW(console.Main(), WM_CLOSE, 0, 0);
    console.ExpectAnsweredByItsTicks();
}

// Installing again over an install whose console monitors: the new installer
// closes it before the earlier version is removed.
TEST_F(Installed, SilentInstallOverARunningConsoleClosesItFirst)
{
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());
    Child setup(Quoted(SetupExe()) + L" /S /TRYOUT");
    ASSERT_TRUE(setup.Started());
    EXPECT_EQ(0u, setup.Wait(120000));
    EXPECT_EQ(0u, console.App().WaitForExit(1000));
    console.ExpectAnsweredByItsTicks();
    EXPECT_EQ(kInstalled, Tree(InstallDir()));
    EXPECT_FALSE(standin::ServiceExists(kService)) << "the earlier install's uninstaller removed the service";
}

// --- Replacing an install, the try-out, the driver file ---------------------

// The earlier install's uninstaller refuses (a service under the gate's name
// that cannot be stopped): a silent install ends at once, with a non-zero
// code, and changes nothing.
TEST_F(Installed, SilentInstallOverARefusingUninstallerFailsAndChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(RegisterUnstoppableService());
    Child setup(Quoted(SetupExe()) + L" /S /TRYOUT");
    ASSERT_TRUE(setup.Started());
    const DWORD code = setup.Wait(60000);
    EXPECT_NE(STILL_ACTIVE, code) << "the installer waits";
    EXPECT_EQ(2u, code);
    ExpectStillInstalled();
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));
}

// The try-out is chosen each time: installed again without /TRYOUT, the
// earlier install's try-out is gone and not put back.
TEST_F(Installed, TheTryOutIsNotCarriedOverToTheNextInstall)
{
    Child setup(Quoted(SetupExe()) + L" /S");
    ASSERT_TRUE(setup.Started());
    ASSERT_EQ(0u, setup.Wait(120000));
    const std::set<std::wstring> product = {L"KorvelGUI.exe", L"ostrel.dll", L"libgcc_s_dw2-1.dll",
                                            L"libwinpthread-1.dll", L"LICENSE.txt", L"Help.txt", L"Uninstall.exe"};
    EXPECT_EQ(product, Tree(InstallDir()));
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
    Child setup(Quoted(SetupExe()) + L" /S /TRYOUT");
    ASSERT_TRUE(setup.Started());
    ASSERT_EQ(0u, setup.Wait(120000));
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
    auto text = [&](const wchar_t* name) {
        wchar_t buffer[1024] = {};
        DWORD size = sizeof(buffer) - sizeof(wchar_t);
        DWORD type = 0;
        if (::RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
            type != REG_SZ) {
            return std::wstring(L"(none)");
        }
        return std::wstring(buffer);
    };
    EXPECT_EQ(L"KorvelGUI", text(L"DisplayName"));
    EXPECT_EQ(L"Korvel", text(L"Publisher"));
    EXPECT_EQ(InstallDir() + L"\\KorvelGUI.exe", text(L"DisplayIcon"));
    // The build names no web pages: both open the installed help.
    EXPECT_EQ(InstallDir() + L"\\Help.txt", text(L"URLInfoAbout"));
    EXPECT_EQ(InstallDir() + L"\\Help.txt", text(L"HelpLink"));
    EXPECT_NE(std::string::npos, Contents(InstallDir() + L"\\Help.txt").find("Run KorvelGUI.exe as an administrator"));
    DWORD sizeKb = 0, bytes = sizeof(sizeKb), type = 0;
    ASSERT_EQ(ERROR_SUCCESS,
              ::RegQueryValueExW(key.get(), L"EstimatedSize", nullptr, &type, reinterpret_cast<BYTE*>(&sizeKb), &bytes));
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
    const std::wstring bin = ThisDir() + L"..\\bin\\";
    for (const std::wstring& entry : kInstalled) {
        if (entry.back() == L'\\' || entry == L"Uninstall.exe") {
            continue;
        }
        EXPECT_EQ(Contents(bin + entry), Contents(InstallDir() + L"\\" + entry)) << Narrow(entry);
    }
    EXPECT_EQ(Contents(ThisDir() + L"..\\packaging\\Uninstall.exe"), Contents(InstallDir() + L"\\Uninstall.exe"));
}

// --- Where it may be installed ----------------------------------------------

class FreshPrefix : public ::testing::Test {};

// Only a folder under Program Files, which only administrators may change.
TEST_F(FreshPrefix, SilentInstallRefusesAFolderOutsideProgramFiles)
{
    const std::wstring programFiles = KnownFolder(CSIDL_PROGRAM_FILES);
    const std::wstring refused[] = {L"C:\\KorvelGUI", programFiles + L"\\..\\KorvelGUI", programFiles,
                                    KnownFolder(CSIDL_PERSONAL) + L"\\KorvelGUI"};
    for (const std::wstring& folder : refused) {
        SCOPED_TRACE(Narrow(folder));
        Child setup(Quoted(SetupExe()) + L" /S /TRYOUT /D=" + folder);
        ASSERT_TRUE(setup.Started());
        EXPECT_EQ(2u, setup.Wait(60000));
        EXPECT_FALSE(Exists(folder + L"\\KorvelGUI.exe"));
        EXPECT_FALSE(Exists(folder + L"\\i386"));
        EXPECT_FALSE(KeyExists(kUninstallKey));
    }
    EXPECT_FALSE(Exists(L"C:\\KorvelGUI"));

    // Another folder under Program Files is taken.
    const std::wstring other = programFiles + L"\\Gate Console";
    Child setup(Quoted(SetupExe()) + L" /S /D=" + other);
    ASSERT_TRUE(setup.Started());
    EXPECT_EQ(0u, setup.Wait(120000));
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
              ::GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, &dacl, nullptr, &sd));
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
        systemFull = systemFull || (::IsWellKnownSid(sid, WinLocalSystemSid) && (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS);
        for (WELL_KNOWN_SID_TYPE type : broad) {
            if (::IsWellKnownSid(sid, type)) {
                EXPECT_EQ(0u, ace->Mask & change) << "broad group " << type << " may change the folder";
            }
        }
    }
    EXPECT_TRUE(systemFull);
    ::LocalFree(sd);
}

TEST_F(Installed, InstallFolderHasItsOwnPermissions) { ExpectOwnPermissions(InstallDir()); }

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
                  ::SetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, open, nullptr));
    }
    ::LocalFree(open);

    Child setup(Quoted(SetupExe()) + L" /S /TRYOUT");
    ASSERT_TRUE(setup.Started());
    ASSERT_EQ(0u, setup.Wait(120000));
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
    const std::wstring bin = ThisDir() + L"..\\bin\\";
    const std::wstring planted = ThisDir() + L"planted";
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

// --- The installer's pages, by hand -----------------------------------------

namespace {

BOOL CALLBACK ChildContaining(HWND hwnd, LPARAM param)
{
    CaptionSearch* search = reinterpret_cast<CaptionSearch*>(param);
    if (::IsWindowVisible(hwnd) && remote::Text(hwnd).find(*search->caption) != std::wstring::npos) {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// A descendant window of `top` showing a text that contains `part`, or null.
HWND ChildSaying(HWND top, const std::wstring& part)
{
    CaptionSearch search{&part, nullptr};
    ::EnumChildWindows(top, ChildContaining, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

bool Shows(HWND top, const std::wstring& part) { return ChildSaying(top, part) != nullptr; }

// Enter until the page showing `page` has gone (a key is pressed only while
// it shows, so none reaches the page after it), then waits for `next`.
bool Leave(HWND wizard, const std::wstring& page, const std::wstring& next, DWORD ms)
{
    return PressUntil(wizard, VK_RETURN, [&] { return !Shows(wizard, page); }, 20000) &&
           WaitFor([&] { return Shows(wizard, next); }, ms);
}

// A tree-view item's text and its text's rectangle, read through memory in
// the tree's process (tree-view messages carry pointers).
struct TreeItem {
    std::wstring text;
    RECT rect;
};

std::vector<TreeItem> TreeItems(DWORD pid, HWND tree)
{
    std::vector<TreeItem> items;
    handles::UniqueKernelHandle process(
        ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid));
    if (!process) {
        return items;
    }
    struct Remote {
        TVITEMW item;
        RECT rect;
        wchar_t text[256];
    };
    char* remote = static_cast<char*>(::VirtualAllocEx(process.get(), nullptr, sizeof(Remote), MEM_COMMIT, PAGE_READWRITE));
    if (!remote) {
        return items;
    }
    for (LRESULT at = ::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0); at;
         at = ::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, at)) {
        Remote local = {};
        local.item.mask = TVIF_TEXT;
        local.item.hItem = reinterpret_cast<HTREEITEM>(at);
        local.item.pszText = reinterpret_cast<wchar_t*>(remote + offsetof(Remote, text));
        local.item.cchTextMax = 255;
        // TVM_GETITEMRECT takes the item in the rectangle's first bytes.
        const HTREEITEM handle = reinterpret_cast<HTREEITEM>(at);
        std::memcpy(&local.rect, &handle, sizeof(handle));
        ::WriteProcessMemory(process.get(), remote, &local, sizeof(local), nullptr);
        ::SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(remote));
        ::SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(remote + offsetof(Remote, rect)));
        ::ReadProcessMemory(process.get(), remote, &local, sizeof(local), nullptr);
        items.push_back({local.text, local.rect});
    }
    ::VirtualFreeEx(process.get(), remote, 0, MEM_RELEASE);
    return items;
}

std::wstring ImageOf(DWORD pid)
{
    handles::UniqueKernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    wchar_t path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (!process || !::QueryFullProcessImageNameW(process.get(), 0, path, &size)) {
        return L"";
    }
    return path;
}

}  // namespace

// Enter on every page: the license is the project's, the component names
// fit their list, the branding line is the product's, and the finish page
// starts the installed console. The try-out stays unticked.
TEST_F(FreshPrefix, InstallerPagesByKeysEndWithTheConsoleStarted)
{
    Child setup(Quoted(SetupExe()));
    ASSERT_TRUE(setup.Started());
    HWND wizard = WaitForTopWindow(L"KorvelGUI Setup", 30000);
    ASSERT_NE(nullptr, wizard);
    ASSERT_TRUE(WaitFor([&] { return Shows(wizard, L"Welcome to KorvelGUI Setup"); }, 10000));

    ASSERT_TRUE(Leave(wizard, L"Welcome to KorvelGUI Setup", L"License Agreement", 20000));
    EXPECT_TRUE(Shows(wizard, L"MIT License")) << "the license text";
    EXPECT_TRUE(Shows(wizard, L"Copyright (c) 2026 Korvel"));
    EXPECT_TRUE(Shows(wizard, L"KorvelGUI 1.0.0.1")) << "the branding line";
    EXPECT_FALSE(Shows(wizard, L"Nullsoft"));

    ASSERT_TRUE(Leave(wizard, L"License Agreement", L"Choose Components", 20000));
    HWND tree = ::FindWindowExW(::FindWindowExW(wizard, nullptr, L"#32770", nullptr), nullptr, L"SysTreeView32", nullptr);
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

    ASSERT_TRUE(Leave(wizard, L"Choose Components", L"Choose Install Location", 20000));
    ASSERT_TRUE(Leave(wizard, L"Choose Install Location", L"Completing KorvelGUI Setup", 60000));
    HWND start = ChildSaying(wizard, L"Start KorvelGUI");
    ASSERT_NE(nullptr, start) << "the finish page offers to start the console";
    EXPECT_EQ(BST_CHECKED, ::SendMessageW(start, BM_GETCHECK, 0, 0));
    ASSERT_TRUE(PressUntil(wizard, VK_RETURN, [&] { return !::IsWindow(wizard); }, 20000));
    EXPECT_EQ(0u, setup.Wait(30000));

    const std::set<std::wstring> product = {L"KorvelGUI.exe", L"ostrel.dll", L"libgcc_s_dw2-1.dll",
                                            L"libwinpthread-1.dll", L"LICENSE.txt", L"Help.txt", L"Uninstall.exe"};
    EXPECT_EQ(product, Tree(InstallDir())) << "no try-out unless it is ticked";
    HWND console = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (console = ::FindWindowW(L"#32770", L"KorvelGUI")) != nullptr; }, 20000));
    const DWORD pid = PidOf(console);
    EXPECT_EQ(InstallDir() + L"\\KorvelGUI.exe", ImageOf(pid));
    handles::UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    ::PostMessageW(console, WM_CLOSE, 0, 0);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(process.get(), 15000));
}

// By hand, driven by keys: the installer replacing an install whose console
// monitors says so before anything is removed, and closes it on OK.
TEST_F(Installed, InstallerReplacingAnInstallOffersToCloseItsConsole)
{
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());

    Child setup(Quoted(SetupExe()));
    ASSERT_TRUE(setup.Started());
    HWND replace = WaitForWindowSaying(setup.Pid(), L"KorvelGUI is already installed in", 30000);
    ASSERT_NE(nullptr, replace);
    HWND offer = nullptr;
    auto offered = [&] {
        offer = WaitForWindowSaying(setup.Pid(), L"KorvelGUI is running from this install", 0);
        return offer != nullptr;
    };
    ASSERT_TRUE(PressUntil(replace, VK_RETURN, offered, 20000));
    EXPECT_TRUE(::IsWindow(console.Prompt())) << "the prompt is still open when the offer is taken";
    ExpectStillInstalled();
    ASSERT_TRUE(PressUntil(offer, VK_RETURN, [&] { return !::IsWindow(offer); }, 20000));
    EXPECT_EQ(0u, console.App().WaitForExit(30000)) << "the console closed";
    console.ExpectAnsweredByItsTicks();

    // The earlier install is gone; the new one's pages follow. Leave them.
    HWND wizard = WaitForTopWindow(L"KorvelGUI Setup", 60000);
    ASSERT_NE(nullptr, wizard);
    EXPECT_FALSE(KeyExists(kUninstallKey));
    EXPECT_FALSE(standin::ServiceExists(kService));
    setup.Terminate();
}
