// What the installer's tests share (install_support.h).
#include "install_support.h"

#include <shlobj.h>
#include <shobjidl.h>
#include <commctrl.h>
#include <tlhelp32.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <cstring>
#include <iostream>

#include "test_prefix.h"
#include "unique_any.h"

namespace package_test {


extern const std::set<std::wstring> kInstalled;
const std::set<std::wstring> kInstalled = {L"KorvelGUI.exe",       L"ostrel.dll",    L"libgcc_s_dw2-1.dll",
                                           L"libwinpthread-1.dll", L"LICENSE.txt",   L"Help.txt",
                                           L"Uninstall.exe",       L"korvelctl.exe", L"i386\\",
                                           L"i386\\korvel.sys",    L"amd64\\",       L"amd64\\korvel.sys"};
extern const std::set<std::wstring> kProduct;
const std::set<std::wstring> kProduct = {L"KorvelGUI.exe", L"ostrel.dll", L"libgcc_s_dw2-1.dll", L"libwinpthread-1.dll",
                                         L"LICENSE.txt",   L"Help.txt",   L"Uninstall.exe"};
extern const std::set<std::wstring> kMenu;
const std::set<std::wstring> kMenu = {L"KorvelGUI.lnk", L"Uninstall.lnk"};


// The packages lie in the build tree's packages\, beside test-bin\.
std::wstring SetupExe()
{
    return GetProgramDir() + L"..\\packages\\" KORVEL_SETUP_NAME;
}
std::wstring OlderSetupExe()
{
    return GetProgramDir() + L"KorvelGUI-0.9.0.0-test-setup.exe";
}
std::wstring NewerSetupExe()
{
    return GetProgramDir() + L"KorvelGUI-99.0.0.0-test-setup.exe";
}

// The 32-bit installer's Program Files: "Program Files (x86)" on 64-bit Windows.
std::wstring InstallDir()
{
    return KnownFolder(CSIDL_PROGRAM_FILES) + L"\\KorvelGUI";
}
std::wstring MenuDir()
{
    return KnownFolder(CSIDL_COMMON_PROGRAMS) + L"\\KorvelGUI";
}
std::wstring UserMenuDir()
{
    return KnownFolder(CSIDL_PROGRAMS) + L"\\KorvelGUI";
}
bool Win64()
{
    return test_support::ThisPrefix() == test_support::Prefix::Win64;
}
// The installed driver in the real System32, which this 32-bit program
// reaches through Sysnative on 64-bit Windows.
std::wstring DriverFile()
{
    return KnownFolder(CSIDL_WINDOWS) + (Win64() ? L"\\Sysnative" : L"\\System32") + L"\\drivers\\Zanteth.sys";
}
// Where a 32-bit program's System32\drivers is redirected to on 64-bit Windows.
std::wstring RedirectedDriverFolder()
{
    return KnownFolder(CSIDL_WINDOWS) + L"\\SysWOW64\\drivers";
}
// The try-out's driver for the prefix's kernel.
std::wstring TryOutDriver(const std::wstring& folder)
{
    return folder + L"\\" + test_support::DriverFolder() + L"\\korvel.sys";
}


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


DWORD RunToEnd(const std::wstring& line, DWORD ms)
{
    Child child(line);
    EXPECT_TRUE(child.Started()) << Narrow(line);
    return child.Wait(ms);
}

void InstallWithTryOut()
{
    Child setup(Quoted(SetupExe()) + L" /S /TRYOUT");
    ASSERT_TRUE(setup.Started()) << Narrow(SetupExe());
    ASSERT_EQ(0u, setup.Wait(120000)) << "the silent install";
    ASSERT_EQ(kInstalled, Tree(InstallDir()));
    ASSERT_EQ(kMenu, Tree(MenuDir()));
}

void ExpectTheBuildsFiles(const std::wstring& folder)
{
    const std::wstring bin = GetProgramDir() + L"..\\bin\\";
    for (const std::wstring& entry : kInstalled) {
        if (entry.back() == L'\\' || entry == L"Uninstall.exe") {
            continue;
        }
        // Not EXPECT_EQ: it would print both files.
        EXPECT_TRUE(Contents(bin + entry) == Contents(folder + L"\\" + entry))
            << Narrow(entry) << " is not the build's";
    }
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

// Its last step is the vendor key.
bool Uninstalled()
{
    return !Exists(InstallDir()) && !KeyExists(kVendorKey);
}

namespace {

// The copy of itself that the uninstaller hands over to, in a temporary folder.
bool UninstallerCopyRuns()
{
    handles::UniqueKernelHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
        if (_wcsicmp(entry.szExeFile, L"Un.exe") == 0 || _wcsicmp(entry.szExeFile, L"Au_.exe") == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Done once `done` holds and the uninstaller's copy has ended: its last
// steps (the folders it tries to remove) come after the entry has gone.
void UninstallAndWait(const std::function<bool()>& done)
{
    Child uninstall(Quoted(InstallDir() + L"\\Uninstall.exe") + L" /S");
    ASSERT_TRUE(uninstall.Started());
    EXPECT_EQ(0u, uninstall.Wait(60000));
    EXPECT_TRUE(WaitUntil(done, 60000, "what the uninstall removes to go"));
    EXPECT_TRUE(WaitUntil([] { return !UninstallerCopyRuns(); }, 60000, "the uninstaller's copy to end"));
}

std::wstring UninstallInPlace(const std::wstring& switches)
{
    return Quoted(InstallDir() + L"\\Uninstall.exe") + switches + L" _?=" + InstallDir();
}

// Done, but for files the installer did not write.
bool UninstalledButForOthersFiles()
{
    return !Exists(InstallDir() + L"\\Uninstall.exe") && !KeyExists(kUninstallKey);
}


void RegisterUnstoppableService(const std::wstring& arguments)
{
    {
        handles::UniqueService scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ASSERT_TRUE(scm);
        const std::wstring binary = Quoted(GetProgramDir() + L"unstoppable_service.exe") + arguments;
        handles::UniqueService service(::CreateServiceW(scm.get(), kService, L"Zanteth Driver", SERVICE_ALL_ACCESS,
                                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                                        SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr, nullptr,
                                                        nullptr, nullptr));
        ASSERT_TRUE(service);
        ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr));
    }
    ASSERT_TRUE(WaitUntil([] { return ServiceState(kService) == SERVICE_RUNNING; }, 10000, "the service to run"));
}


void InstallDriverFrom(HWND main, bool start)
{
    remote::Click(main, 1000);
    ASSERT_TRUE(remote::WaitForItemText(main, 1006, L"Status: Driver is installed"));
    if (start) {
        remote::Click(main, 1001);
        ASSERT_TRUE(remote::WaitForItemText(main, 1006, L"Status: Driver is started"));
    }
}

void InstallDriverWithTheConsole(bool start)
{
    remote::Program app(InstallDir() + L"\\KorvelGUI.exe", InstallDir());
    ASSERT_TRUE(app.Started());
    HWND main = remote::WaitForWindow(app.Pid(), L"KorvelGUI");
    ASSERT_NE(nullptr, main);
    ASSERT_NO_FATAL_FAILURE(InstallDriverFrom(main, start));
    ::PostMessageW(main, WM_CLOSE, 0, 0);
    ASSERT_EQ(0u, app.WaitForExit(15000));
}

HWND ConsoleOtherThan(DWORD pid, DWORD ms)
{
    HWND found = nullptr;
    PollUntil(
        [&] {
            for (HWND w = ::FindWindowW(L"#32770", L"KorvelGUI"); w;
                 w = ::FindWindowExW(nullptr, w, L"#32770", L"KorvelGUI")) {
                if (PidOf(w) != pid && ImageOf(PidOf(w)) == InstallDir() + L"\\KorvelGUI.exe") {
                    found = w;
                    return true;
                }
            }
            return false;
        },
        ms);
    return found;
}

void CloseConsoleWindow(HWND main)
{
    handles::UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, PidOf(main)));
    ::PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(process.get(), 15000));
}

void MonitoringConsole::Start(const std::wstring& shortcut)
{
    const Link link = ReadLink(shortcut);
    ASSERT_EQ(InstallDir() + L"\\KorvelGUI.exe", link.target);
    m_app.reset(new remote::Program(link.target, link.directory));
    ASSERT_TRUE(m_app->Started());
    m_main = remote::WaitForWindow(m_app->Pid(), L"KorvelGUI");
    ASSERT_NE(nullptr, m_main);
    ASSERT_NO_FATAL_FAILURE(InstallDriverFrom(m_main, true));
    standin::Client client;
    client.Reset();
    remote::Click(m_main, 1004);
    client.WaitFor(IOCTL_REGISTER_EVENT);
    ASSERT_NO_FATAL_FAILURE(Hold(L"a", L"b"));
}

void MonitoringConsole::Hold(const wchar_t* tagA, const wchar_t* tagB)
{
    m_exeA = GetProgramDir() + L"standin_held_a.exe";
    m_exeB = GetProgramDir() + L"standin_held_b.exe";
    m_markA = TempMarker(tagA);
    m_markB = TempMarker(tagB);
    m_hold.reset(new Child(Quoted(GetProgramDir() + L"korvelctl.exe") + L" hold --timeout 120 " + Quoted(m_exeA) +
                               L" " + Quoted(m_markA) + L" -- " + Quoted(m_exeB) + L" " + Quoted(m_markB),
                           GetProgramDir()));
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

void MonitoringConsole::HoldAndAnswerAnotherBatch()
{
    ASSERT_NO_FATAL_FAILURE(Hold(L"c", L"d"));
    HWND prompt = m_prompt;
    // The prompt takes no answer in its first second.
    ASSERT_TRUE(remote::AnswerUntilGone(prompt, [prompt] { remote::Click(prompt, IDOK); }));
    ExpectAnsweredByItsTicks();
}

void MonitoringConsole::ExpectAnsweredByItsTicks()
{
    ASSERT_EQ(0u, m_hold->Wait(30000)) << m_hold->Output();
    EXPECT_NE(std::string::npos, m_hold->Output().find(Narrow(m_exeA) + " denied: terminated")) << m_hold->Output();
    EXPECT_NE(std::string::npos, m_hold->Output().find(Narrow(m_exeB) + " allowed: resumed")) << m_hold->Output();
    EXPECT_TRUE(WaitUntil([this] { return Exists(m_markB); }, 5000, "the allowed program to run"));
    EXPECT_FALSE(Exists(m_markA)) << "the denied program never ran";
}

void MonitoringConsole::ExpectStillMonitoringAndAnswer()
{
    EXPECT_TRUE(InstalledConsoleRuns(m_app->Pid()));
    ASSERT_TRUE(::IsWindow(m_prompt)) << "the prompt is still open";
    HWND prompt = m_prompt;
    ASSERT_TRUE(remote::AnswerUntilGone(prompt, [prompt] { remote::Click(prompt, IDOK); }));
    ExpectAnsweredByItsTicks();
}

std::wstring EntryValue(const wchar_t* name)
{
    wchar_t buffer[1024] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
        ERROR_SUCCESS) {
        return L"(none)";
    }
    return buffer;
}

ClaimSquatter::ClaimSquatter(Squat kind)
{
    if (kind == Squat::None) {
        return;
    }
    handles::UniqueLocal security;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BUD:(A;;GA;;;WD)", SDDL_REVISION_1, security.put(),
                                                                nullptr)) {
        ADD_FAILURE() << "the squatter's security: error " << ::GetLastError();
        return;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), security.get(), FALSE};
    const wchar_t name[] = L"Global\\korvel-monitor";
    m_object.reset(kind == Squat::Event ? ::CreateEventW(&attributes, TRUE, FALSE, name)
                                        : ::CreateMutexW(&attributes, FALSE, name));
    const DWORD error = ::GetLastError();
    EXPECT_TRUE(m_object) << "the squatter's object: error " << error;
    EXPECT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), error) << "no claim before the squatter's";
}

bool ClaimNamed(const wchar_t* name)
{
    handles::UniqueKernelHandle mutex(::OpenMutexW(SYNCHRONIZE, FALSE, name));
    return static_cast<bool>(mutex);
}

bool InstalledConsoleRuns(DWORD pid)
{
    handles::UniqueKernelHandle process(::OpenProcess(SYNCHRONIZE, FALSE, pid));
    return process && ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}


// Enter until the page showing `page` has gone (a key is pressed only while
// it shows, so none reaches the page after it), then waits for `next`.
bool Leave(HWND wizard, const std::wstring& page, const std::wstring& next, DWORD ms)
{
    return PressUntil(
               wizard, VK_RETURN, [&] { return !Shows(wizard, page); }, 20000) &&
           PollUntil([&] { return Shows(wizard, next); }, ms);
}


const wchar_t* const kPages[5] = {L"Welcome to KorvelGUI Setup", L"License Agreement", L"Choose Components",
                                  L"Choose Install Location", L"Completing KorvelGUI Setup"};

void StartWizard(Child& setup, HWND& wizard, const std::wstring& shows)
{
    ASSERT_TRUE(setup.Started());
    wizard = WaitForTopWindow(L"KorvelGUI Setup", 30000);
    ASSERT_NE(nullptr, wizard);
    ASSERT_TRUE(WaitUntil([&] { return Shows(wizard, shows); }, 10000, Narrow(shows)));
}

void EnterFromTo(HWND wizard, const std::wstring& from, const std::wstring& to)
{
    const wchar_t* const* page = std::find(std::begin(kPages), std::end(kPages), from);
    ASSERT_NE(std::end(kPages), page) << Narrow(from);
    for (; *page != to; ++page) {
        ASSERT_NE(std::end(kPages), page + 1) << Narrow(to) << " is not after " << Narrow(from);
        // Installing, the last page can take a while.
        ASSERT_TRUE(Leave(wizard, page[0], page[1], page[1] == kPages[4] ? 60000 : 20000)) << Narrow(page[0]);
    }
}

HWND PressForTheOffer(HWND wizard, DWORD pid, DWORD ms)
{
    HWND offer = nullptr;
    auto offered = [&] {
        return (offer = WaitForWindowSaying(pid, L"KorvelGUI is running from this install", 0, wizard)) != nullptr;
    };
    return PressUntil(wizard, VK_RETURN, offered, ms) ? offer : nullptr;
}

std::vector<std::wstring> DetailLines(HWND wizard)
{
    std::vector<std::wstring> lines;
    HWND page = ::FindWindowExW(wizard, nullptr, L"#32770", nullptr);
    HWND list = ::GetDlgItem(page, 1016);
    handles::UniqueKernelHandle process(
        ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, PidOf(wizard)));
    if (!list || !process) {
        return lines;
    }
    remote::ListView view(process.get(), list);
    for (int i = 0; i < view.Count(); ++i) {
        lines.push_back(view.Text(i, 0));
    }
    return lines;
}

}  // namespace package_test
