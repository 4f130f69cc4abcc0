// What the installer's tests share: where things are installed, reading the
// tree, the registry and links back, the installer's windows driven by keys,
// and the installed console monitoring with a prompt open.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "client.h"
#include "narrow.h"
#include "remote.h"

namespace package_test {

const wchar_t kService[] = L"Zanteth";
const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvelGUI";
const wchar_t kVendorKey[] = L"Software\\Korvel";

// Every file and folder of an install with the try-out, and of the Start menu's folder.
extern const std::set<std::wstring> kInstalled;
extern const std::set<std::wstring> kProduct;
extern const std::set<std::wstring> kMenu;

using standin::Narrow;
using standin::ServiceState;
using Child = test_support::ChildProcess;

std::wstring Quoted(const std::wstring& s);
std::wstring ThisDir();
// The build's installer, and the test installers of an older and a newer version.
std::wstring SetupExe();
std::wstring OlderSetupExe();
std::wstring NewerSetupExe();
std::wstring KnownFolder(int csidl);
std::wstring InstallDir();
std::wstring MenuDir();
std::wstring UserMenuDir();
bool Win64();
std::wstring DriverFile();
std::wstring RedirectedDriverFolder();
std::wstring TryOutDriver(const std::wstring& folder = InstallDir());
bool Exists(const std::wstring& path);
bool KeyExists(const std::wstring& key);
// A value of the Add/Remove Programs entry, "(none)" when there is none.
std::wstring EntryValue(const wchar_t* name);
std::set<std::wstring> Tree(const std::wstring& dir, const std::wstring& prefix = L"");
std::string Contents(const std::wstring& path);
bool WaitFor(const std::function<bool()>& done, DWORD ms);

struct Link {
    std::wstring target;
    std::wstring directory;
};
Link ReadLink(const std::wstring& path);

void InstallWithTryOut();
void ExpectStillInstalled();
void ExpectNothingLeft();
bool Uninstalled();
// The uninstaller copies itself to the temporary folder and returns at once;
// its copy works on: wait until `done`.
void UninstallAndWait(const std::function<bool()>& done = Uninstalled);
bool UninstalledButForOthersFiles();
std::wstring Marker(const wchar_t* tag);

HWND WaitForWindowSaying(DWORD pid, const std::wstring& part, DWORD ms, HWND other = nullptr);
// A service under the gate's name that takes no stop request; with
// L" --stop-after MS MARKER", one that stays stop-pending for MS.
void RegisterUnstoppableService(const std::wstring& arguments = L"");

void Key(WORD vk);
HWND WaitForTopWindow(const std::wstring& caption, DWORD ms);
DWORD PidOf(HWND hwnd);
bool PressUntil(HWND target, WORD vk, const std::function<bool()>& gone, DWORD ms);
bool InstalledConsoleRuns(DWORD pid);
void SuspendThreadsOf(DWORD pid, bool suspend);

// The installed console, started from its Start-menu entry, with the
// try-out driver installed and started, monitoring, and a prompt open for
// two held programs, the first ticked. The programs are held by a korvelctl
// of the test's own, so that no file of the install is in use but the
// console's.
class MonitoringConsole {
public:
    void Start();
    // Two more held programs: the console shows them in a prompt, which is
    // answered with the first ticked.
    void HoldAndAnswerAnotherBatch();
    // The prompt was answered as its ticks stood: the first denied, the second allowed.
    void ExpectAnsweredByItsTicks();

    remote::Program& App() { return *m_app; }
    HWND Main() const { return m_main; }
    HWND Prompt() const { return m_prompt; }

private:
    void Hold(const wchar_t* tagA, const wchar_t* tagB);

    std::unique_ptr<remote::Program> m_app;
    std::unique_ptr<Child> m_hold;
    HWND m_main = nullptr, m_prompt = nullptr;
    std::wstring m_exeA, m_exeB, m_markA, m_markB;
};

HWND ChildSaying(HWND top, const std::wstring& part);
bool Shows(HWND top, const std::wstring& part);
bool Leave(HWND wizard, const std::wstring& page, const std::wstring& next, DWORD ms);

struct TreeItem {
    std::wstring text;
    RECT rect;
};
std::vector<TreeItem> TreeItems(DWORD pid, HWND tree);
std::wstring ImageOf(DWORD pid);
// The lines of an installer's or uninstaller's details list.
std::vector<std::wstring> DetailLines(HWND wizard);

}  // namespace package_test
