// What the installer's tests share: where things are installed, reading the
// tree, the registry and links back, the installer's windows driven by keys,
// and the installed console monitoring with a prompt open.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "child_process.h"
#include "client.h"
#include "files.h"
#include "narrow.h"
#include "remote.h"
#include "remote_input.h"
#include "system_paths.h"
#include "temp_files.h"
#include "wait.h"
#include "unique_any.h"

namespace package_test {

const wchar_t kService[] = L"Zanteth";
const wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\KorvelGUI";
const wchar_t kVendorKey[] = L"Software\\Korvel";

// Every file and folder of an install with the try-out, and of the Start menu's folder.
extern const std::set<std::wstring> kInstalled;
extern const std::set<std::wstring> kProduct;
extern const std::set<std::wstring> kMenu;

using remote::ChildSaying;
using remote::ImageOf;
using remote::PidOf;
using remote::PressUntil;
using remote::Shows;
using remote::SuspendThreadsOf;
using remote::TreeItem;
using remote::TreeItems;
using remote::WaitForTopWindow;
using remote::WaitForWindowSaying;
using standin::Narrow;
using standin::ServiceState;
using test_support::Contents;
using test_support::Exists;
using test_support::KeyExists;
using test_support::KnownFolder;
using test_support::PollUntil;
using test_support::Quoted;
using test_support::TempMarker;
using test_support::Tree;
using test_support::WaitUntil;
using Child = test_support::ChildProcess;

// The build's installer, and the test installers of an older and a newer version.
std::wstring SetupExe();
std::wstring OlderSetupExe();
std::wstring NewerSetupExe();
std::wstring InstallDir();
std::wstring MenuDir();
std::wstring UserMenuDir();
bool Win64();
std::wstring DriverFile();
std::wstring RedirectedDriverFolder();
std::wstring TryOutDriver(const std::wstring& folder = InstallDir());
// A value of the Add/Remove Programs entry, "(none)" when there is none.
std::wstring EntryValue(const wchar_t* name);

struct Link {
    std::wstring target;
    std::wstring directory;
};
Link ReadLink(const std::wstring& path);

// A command line run to its end: its exit code (STILL_ACTIVE past the time).
DWORD RunToEnd(const std::wstring& line, DWORD ms = 120000);
void InstallWithTryOut();
// The files of the install in `folder` are the build's, the try-out's too
// (the uninstaller is written by the installer).
void ExpectTheBuildsFiles(const std::wstring& folder);
void ExpectStillInstalled();
void ExpectNothingLeft();
bool Uninstalled();
// The uninstaller copies itself to the temporary folder and returns at once;
// its copy works on: wait until `done`.
void UninstallAndWait(const std::function<bool()>& done = Uninstalled);
bool UninstalledButForOthersFiles();
// The uninstaller's command line run in place (_?=), so that its own exit
// code is seen; `switches` before it.
std::wstring UninstallInPlace(const std::wstring& switches = L" /S");

// A service under the gate's name that takes no stop request; with
// L" --stop-after MS MARKER", one that stays stop-pending for MS.
void RegisterUnstoppableService(const std::wstring& arguments = L"");

bool InstalledConsoleRuns(DWORD pid);

// The first name a monitoring run's claim may take, made by another user's
// program before a console monitors (owned by Users, open to everyone), for
// the life of the object: as an event the console then claims the gate
// under the next name; as a mutex too, and it is no monitor's claim either.
enum class Squat { None, Event, Mutex };
class ClaimSquatter {
public:
    explicit ClaimSquatter(Squat kind);

private:
    handles::UniqueKernelHandle m_object;
};
// Whether a mutex of that name exists.
bool ClaimNamed(const wchar_t* name);

// The installed console, started from its Start-menu entry, with the
// try-out driver installed and started, monitoring, and a prompt open for
// two held programs, the first ticked. The programs are held by a korvelctl
// of the test's own, so that no file of the install is in use but the
// console's.
class MonitoringConsole {
public:
    void Start() { Start(MenuDir() + L"\\KorvelGUI.lnk"); }
    // Started from the shortcut `link`.
    void Start(const std::wstring& link);
    // Two more held programs: the console shows them in a prompt, which is
    // answered with the first ticked.
    void HoldAndAnswerAnotherBatch();
    // The prompt was answered as its ticks stood: the first denied, the second allowed.
    void ExpectAnsweredByItsTicks();
    // The console still runs with its prompt open, which is then answered.
    void ExpectStillMonitoringAndAnswer();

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

bool Leave(HWND wizard, const std::wstring& page, const std::wstring& next, DWORD ms);

// The installer's pages by their titles, in their order.
extern const wchar_t* const kPages[5];
// `setup` started by hand: its wizard, once it shows `shows`.
void StartWizard(Child& setup, HWND& wizard, const std::wstring& shows = kPages[0]);
// Enter on each page from `from` on, until the page `to` shows.
void EnterFromTo(HWND wizard, const std::wstring& from, const std::wstring& to);
// Enter on `wizard` until `pid` offers to close the console: the offer, or null.
HWND PressForTheOffer(HWND wizard, DWORD pid, DWORD ms = 20000);

// The console's buttons install and, with `start`, start the driver.
void InstallDriverFrom(HWND main, bool start);
// The installed console run for that, then closed.
void InstallDriverWithTheConsole(bool start);
// A console of the install other than `pid`, started again: its main window.
HWND ConsoleOtherThan(DWORD pid, DWORD ms);
void CloseConsoleWindow(HWND main);

// The lines of an installer's or uninstaller's details list.
std::vector<std::wstring> DetailLines(HWND wizard);

}  // namespace package_test

#include <gtest/gtest.h>

// An install with the try-out, made by the build's installer.
class Installed : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::CoInitialize(nullptr);
        ASSERT_NO_FATAL_FAILURE(package_test::InstallWithTryOut());
    }
    void TearDown() override { ::CoUninitialize(); }
};

// A prefix with nothing installed.
class FreshPrefix : public ::testing::Test {};
