// What the installer's tests share (install_support.h).
#include "install_support.h"

#include <shlobj.h>
#include <shobjidl.h>
#include <commctrl.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <iostream>

#include "test_prefix.h"
#include "unique_any.h"

namespace package_test {

namespace {

struct CaptionSearch {
    const std::wstring* caption;
    HWND found;
};

}  // namespace


extern const std::set<std::wstring> kInstalled;
const std::set<std::wstring> kInstalled = {
    L"KorvelGUI.exe", L"ostrel.dll", L"libgcc_s_dw2-1.dll", L"libwinpthread-1.dll", L"LICENSE.txt", L"Help.txt",
    L"Uninstall.exe", L"korvelctl.exe", L"i386\\", L"i386\\korvel.sys", L"amd64\\", L"amd64\\korvel.sys"};
extern const std::set<std::wstring> kProduct;
const std::set<std::wstring> kProduct = {L"KorvelGUI.exe", L"ostrel.dll", L"libgcc_s_dw2-1.dll", L"libwinpthread-1.dll",
                                         L"LICENSE.txt", L"Help.txt", L"Uninstall.exe"};
extern const std::set<std::wstring> kMenu;
const std::set<std::wstring> kMenu = {L"KorvelGUI.lnk", L"Uninstall.lnk"};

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
std::wstring OlderSetupExe() { return ThisDir() + L"KorvelGUI-0.9.0.0-test-setup.exe"; }
std::wstring NewerSetupExe() { return ThisDir() + L"KorvelGUI-99.0.0.0-test-setup.exe"; }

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
std::wstring TryOutDriver(const std::wstring& folder) { return folder + L"\\" + test_support::DriverFolder() + L"\\korvel.sys"; }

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
std::set<std::wstring> Tree(const std::wstring& dir, const std::wstring& prefix)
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

// Its last step is the vendor key.
bool Uninstalled() { return !Exists(InstallDir()) && !KeyExists(kVendorKey); }

void UninstallAndWait(const std::function<bool()>& done)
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


// A visible window of `pid` one of whose controls shows a text containing `part`.
HWND WaitForWindowSaying(DWORD pid, const std::wstring& part, DWORD ms, HWND other)
{
    return remote::WaitForWindow(
        pid,
        [&part, other](HWND hwnd) {
            if (hwnd == other) {
                return false;
            }
            for (const std::wstring& text : remote::ChildTexts(hwnd)) {
                if (text.find(part) != std::wstring::npos) {
                    return true;
                }
            }
            return false;
        },
        ms);
}

void RegisterUnstoppableService(const std::wstring& arguments)
{
    {
        handles::UniqueService scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ASSERT_TRUE(scm);
        const std::wstring binary = Quoted(ThisDir() + L"unstoppable_service.exe") + arguments;
        handles::UniqueService service(::CreateServiceW(scm.get(), kService, L"Zanteth Driver", SERVICE_ALL_ACCESS,
                                                        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                                        SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr,
                                                        nullptr, nullptr, nullptr));
        ASSERT_TRUE(service);
        ASSERT_TRUE(::StartServiceW(service.get(), 0, nullptr));
    }
    ASSERT_TRUE(WaitFor([] { return ServiceState(kService) == SERVICE_RUNNING; }, 10000));
}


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

static BOOL CALLBACK MatchCaption(HWND hwnd, LPARAM param)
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

void MonitoringConsole::Start()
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
    ASSERT_NO_FATAL_FAILURE(Hold(L"a", L"b"));
}

void MonitoringConsole::Hold(const wchar_t* tagA, const wchar_t* tagB)
{
    m_exeA = ThisDir() + L"standin_held_a.exe";
    m_exeB = ThisDir() + L"standin_held_b.exe";
    m_markA = Marker(tagA);
    m_markB = Marker(tagB);
    m_hold.reset(new Child(Quoted(ThisDir() + L"korvelctl.exe") + L" hold --timeout 120 " + Quoted(m_exeA) + L" " +
                               Quoted(m_markA) + L" -- " + Quoted(m_exeB) + L" " + Quoted(m_markB),
                           ThisDir()));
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
    EXPECT_TRUE(WaitFor([this] { return Exists(m_markB); }, 5000)) << "the allowed program ran";
    EXPECT_FALSE(Exists(m_markA)) << "the denied program never ran";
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



static BOOL CALLBACK ChildContaining(HWND hwnd, LPARAM param)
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
