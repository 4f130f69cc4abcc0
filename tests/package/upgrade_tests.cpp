// Installing over an earlier install: an upgrade in place, in the install's
// own folder, that changes nothing before Install is pressed, keeps the
// driver service as it was and starts a console it closed again; a
// downgrade only when confirmed. And a file in use, which the installer and
// the uninstaller both refuse before a console is closed.
#include <windows.h>
#include <shlobj.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <cwctype>
#include <memory>
#include <optional>
#include <string>

#include "install_support.h"
#include "open_to_everyone.h"
#include "unique_any.h"

using namespace package_test;

namespace {

const wchar_t kOlder[] = L"0.9.0.0";
const wchar_t kNewer[] = L"99.0.0.0";
const wchar_t kThis[] = L"1.0.0.1";

std::wstring LogFile()
{
    wchar_t dir[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + L"korvel-setup-test.log";
}

}  // namespace

// An older version installed with the try-out.
class OlderInstalled : public ::testing::Test {
protected:
    void SetUp() override
    {
        ::CoInitialize(nullptr);
        ASSERT_EQ(0u, RunToEnd(Quoted(OlderSetupExe()) + L" /S /TRYOUT"));
        ASSERT_EQ(kInstalled, Tree(InstallDir()));
        ASSERT_EQ(kOlder, EntryValue(L"DisplayVersion"));
        ASSERT_NE(Contents(GetProgramDir() + L"..\\bin\\i386\\korvel.sys"),
                  Contents(InstallDir() + L"\\i386\\korvel.sys"))
            << "the older try-out's driver has other bytes";
    }
    void TearDown() override { ::CoUninitialize(); }
};

// By hand, driven by keys, over a console that monitors with a prompt open:
// the first page says what will happen, and cancelling changes nothing,
// there or at the offer to close the console after Install. The console
// still monitors with its prompt open, and shows the next batch.
namespace {

struct CancelCase {
    const char* name;
    // On from the first page, cancelled, to the installer's end.
    void (*cancel)(Child& setup, HWND wizard);
};

void CancelOnTheFirstPage(Child& setup, HWND wizard)
{
    HWND quit = nullptr;
    auto asked = [&] {
        return (quit = WaitForWindowSaying(setup.Pid(), L"Are you sure you want to quit", 0, wizard)) != nullptr;
    };
    ASSERT_TRUE(PressUntil(wizard, VK_ESCAPE, asked, 20000));
    ASSERT_TRUE(PressUntil(
        quit, VK_RETURN, [&] { return !::IsWindow(wizard); }, 20000));
    EXPECT_NE(0u, setup.Wait(30000)) << "cancelled";
}

void CancelAtTheOffer(Child& setup, HWND wizard)
{
    ASSERT_NO_FATAL_FAILURE(EnterFromTo(wizard, L"Welcome to KorvelGUI Setup", L"Choose Components"));
    HWND offer = PressForTheOffer(wizard, setup.Pid());
    ASSERT_NE(nullptr, offer);
    ASSERT_TRUE(PressUntil(
        offer, VK_ESCAPE, [&] { return !::IsWindow(offer); }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return Shows(wizard, L"Installation Aborted"); }, 30000, "the aborted page"));
    EXPECT_TRUE(PressUntil(
        wizard, VK_RETURN, [&] { return !::IsWindow(wizard); }, 20000));
    EXPECT_EQ(1u, setup.Wait(30000)) << "cancelled";
    EXPECT_NE(std::string::npos, Contents(LogFile()).find("Cancelled at the question to close KorvelGUI"))
        << Contents(LogFile());
}

}  // namespace

class InteractiveUpgradeCancelled : public OlderInstalled, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(InteractiveUpgradeCancelled, ChangesNothing)
{
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());
    const std::string olderDriver = Contents(TryOutDriver());

    Child setup(Quoted(SetupExe()) + L" /LOG=" + LogFile());
    HWND wizard = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartWizard(setup, wizard, L"KorvelGUI 0.9.0.0 is installed in"));
    EXPECT_TRUE(Shows(wizard, L"Nothing changes before you click Install"));
    EXPECT_TRUE(Shows(wizard, L"Click Next to continue."));
    ASSERT_NO_FATAL_FAILURE(GetParam().cancel(setup, wizard));

    EXPECT_EQ(kInstalled, Tree(InstallDir()));
    EXPECT_EQ(kOlder, EntryValue(L"DisplayVersion"));
    EXPECT_EQ(olderDriver, Contents(TryOutDriver()));
    EXPECT_EQ(olderDriver, Contents(DriverFile())) << "the kernel's copy is the older try-out's";
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));
    console.ExpectStillMonitoringAndAnswer();
    console.HoldAndAnswerAnotherBatch();
}

INSTANTIATE_TEST_SUITE_P(Where, InteractiveUpgradeCancelled,
                         ::testing::Values(CancelCase{"OnItsFirstPage", CancelOnTheFirstPage},
                                           CancelCase{"AtTheOffer", CancelAtTheOffer}),
                         [](const ::testing::TestParamInfo<CancelCase>& info) { return std::string(info.param.name); });

// By hand, driven by keys, through to the end: the try-out is ticked as the
// earlier install had it, the folder page is skipped and the components
// page installs; the console is offered to close only
// then, and before the answer nothing has changed. The last page says that
// monitoring was stopped and offers no second console: it runs again.
TEST_F(OlderInstalled, InteractiveUpgradeClosesTheConsoleOnlyAfterInstallAndStartsItAgain)
{
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());
    const DWORD consolePid = console.App().Pid();

    Child setup(Quoted(SetupExe()));
    HWND wizard = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartWizard(setup, wizard));
    ASSERT_NO_FATAL_FAILURE(EnterFromTo(wizard, L"Welcome to KorvelGUI Setup", L"Choose Components"));
    EXPECT_EQ(L"&Install", remote::Text(::GetDlgItem(wizard, 1)));
    EXPECT_TRUE(Shows(wizard, L"Click Install to start the installation.")) << "the page's text names its button";
    EXPECT_FALSE(Shows(wizard, L"Click Next"));
    HWND page = ::FindWindowExW(wizard, nullptr, L"#32770", nullptr);
    HWND tree = ::FindWindowExW(page, nullptr, L"SysTreeView32", nullptr);
    ASSERT_NE(nullptr, tree);
    const LRESULT tryout = ::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT,
                                          ::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0));
    EXPECT_EQ(2u, (::SendMessageW(tree, TVM_GETITEMSTATE, tryout, TVIS_STATEIMAGEMASK) & TVIS_STATEIMAGEMASK) >> 12)
        << "the try-out is ticked";
    HWND offer = PressForTheOffer(wizard, setup.Pid());
    ASSERT_NE(nullptr, offer);
    EXPECT_TRUE(::IsWindow(console.Prompt())) << "the prompt is still open when the offer is taken";
    EXPECT_EQ(kOlder, EntryValue(L"DisplayVersion"));
    EXPECT_NE(Contents(GetProgramDir() + L"..\\bin\\i386\\korvel.sys"), Contents(InstallDir() + L"\\i386\\korvel.sys"))
        << "the older try-out is still there";
    ASSERT_TRUE(PressUntil(
        offer, VK_RETURN, [&] { return !::IsWindow(offer); }, 20000));
    EXPECT_EQ(0u, console.App().WaitForExit(30000)) << "the console closed";
    console.ExpectAnsweredByItsTicks();

    ASSERT_TRUE(WaitUntil([&] { return Shows(wizard, L"Completing KorvelGUI Setup"); }, 60000, "the last page"));
    EXPECT_TRUE(Shows(wizard, L"Monitoring was stopped"));
    EXPECT_EQ(nullptr, ChildSaying(wizard, L"Start KorvelGUI")) << "no second console offered";
    HWND again = ConsoleOtherThan(consolePid, 20000);
    ASSERT_NE(nullptr, again) << "the console runs again";
    // The finish page is in front, not the console: Enter finishes.
    EXPECT_TRUE(WaitUntil([&] { return ::GetForegroundWindow() == wizard; }, 10000, "the wizard in front"))
        << "in front: " << ::GetForegroundWindow() << ", the console " << again;
    ASSERT_TRUE(PressUntil(
        wizard, VK_RETURN, [&] { return !::IsWindow(wizard); }, 20000));
    EXPECT_EQ(3u, setup.Wait(30000));
    EXPECT_EQ(kThis, EntryValue(L"DisplayVersion"));
    ExpectTheBuildsFiles(InstallDir());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));
    CloseConsoleWindow(again);
}

// A silent upgrade leaves the driver service as it found it; a driver file
// the kernel loads from the earlier try-out is replaced with the service
// stopped. A console it closed runs again, and the exit code and the log
// say whether monitoring was stopped.
struct ServiceCase {
    const char* name;
    DWORD state;  // 0: no service
    bool monitoring;
    DWORD exitCode;
    // The claim's first name made by another user first (an event): the
    // console monitors under the next one.
    bool squatted = false;
};

class SilentUpgrade : public OlderInstalled, public ::testing::WithParamInterface<ServiceCase> {};

TEST_P(SilentUpgrade, KeepsTheDriverServiceAsItWas)
{
    const ServiceCase& c = GetParam();
    MonitoringConsole console;
    DWORD consolePid = 0;
    ClaimSquatter squatter(c.squatted ? Squat::Event : Squat::None);
    if (c.monitoring) {
        ASSERT_NO_FATAL_FAILURE(console.Start());
        consolePid = console.App().Pid();
        EXPECT_EQ(c.squatted, ClaimNamed(L"Global\\korvel-monitor-2")) << "the console's claim took the next name";
    } else if (c.state != 0) {
        ASSERT_NO_FATAL_FAILURE(InstallDriverWithTheConsole(c.state == SERVICE_RUNNING));
    }
    ASSERT_EQ(c.state, c.state ? ServiceState(kService) : 0u);

    EXPECT_EQ(c.exitCode, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT /LOG=" + LogFile()));
    const std::string log = Contents(LogFile());
    EXPECT_NE(std::string::npos, log.find("Installed KorvelGUI 1.0.0.1 in")) << log;
    EXPECT_EQ(kThis, EntryValue(L"DisplayVersion"));
    EXPECT_EQ(InstallDir(), EntryValue(L"InstallLocation"));
    EXPECT_EQ(kInstalled, Tree(InstallDir()));
    ExpectTheBuildsFiles(InstallDir());
    if (c.state == 0) {
        EXPECT_FALSE(standin::ServiceExists(kService));
        EXPECT_FALSE(Exists(DriverFile()));
    } else {
        EXPECT_EQ(c.state, ServiceState(kService));
        EXPECT_EQ(Contents(TryOutDriver()), Contents(DriverFile())) << "the kernel's copy is the new try-out's";
    }
    if (c.monitoring) {
        console.ExpectAnsweredByItsTicks();
        EXPECT_NE(std::string::npos, log.find("Monitoring was stopped")) << log;
        HWND again = ConsoleOtherThan(consolePid, 20000);
        ASSERT_NE(nullptr, again) << "the console runs again";
        EXPECT_TRUE(remote::WaitForItemText(again, 1006, L"Status: Driver is started"));
        CloseConsoleWindow(again);
    } else {
        EXPECT_EQ(std::string::npos, log.find("Monitoring was stopped")) << log;
        EXPECT_EQ(nullptr, ::FindWindowW(L"#32770", L"KorvelGUI")) << "no console is started";
    }
}

INSTANTIATE_TEST_SUITE_P(States, SilentUpgrade,
                         ::testing::Values(ServiceCase{"NoService", 0, false, 0},
                                           ServiceCase{"Installed", SERVICE_STOPPED, false, 0},
                                           ServiceCase{"Running", SERVICE_RUNNING, false, 0},
                                           ServiceCase{"RunningAndMonitoring", SERVICE_RUNNING, true, 3},
                                           ServiceCase{"MonitoringUnderAFallbackName", SERVICE_RUNNING, true, 3, true}),
                         [](const ::testing::TestParamInfo<ServiceCase>& info) {
                             return std::string(info.param.name);
                         });

// The kernel's copy of the driver is not replaced: another program has it
// open for reading, or the new one lies where others could have swapped it
// (Program Files open to Everyone: the upgrade's copy is the checked copy
// of Install and korvelctl install). The upgrade says so in its exit code
// (4) and log, and the service it stopped runs again, with the earlier
// driver.
namespace {

struct NotReplaced {
    const char* name;
    // Makes the copy fail; what it holds is let go after the upgrade.
    std::shared_ptr<void> (*hinder)();
    // What the log says besides "could not be replaced".
    const char* why;
};

void PrintTo(const NotReplaced& c, std::ostream* os)
{
    *os << c.name;
}

class DriverNotReplaced : public OlderInstalled, public ::testing::WithParamInterface<NotReplaced> {};

}  // namespace

TEST_P(DriverNotReplaced, IsSaidAndTheServiceRunsAgain)
{
    ASSERT_NO_FATAL_FAILURE(InstallDriverWithTheConsole(true));
    const std::string olderDriver = Contents(DriverFile());
    std::shared_ptr<void> hindrance = GetParam().hinder();
    ASSERT_TRUE(hindrance);

    EXPECT_EQ(4u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT /LOG=" + LogFile()));
    hindrance.reset();
    const std::string log = Contents(LogFile());
    EXPECT_NE(std::string::npos, log.find("could not be replaced")) << log;
    EXPECT_NE(std::string::npos, log.find(GetParam().why)) << log;
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService)) << log;
    EXPECT_EQ(olderDriver, Contents(DriverFile()));
    EXPECT_EQ(kThis, EntryValue(L"DisplayVersion")) << "the rest is installed";
}

INSTANTIATE_TEST_SUITE_P(
    Refresh, DriverNotReplaced,
    ::testing::Values(NotReplaced{"KernelCopyInUse",
                                  []() -> std::shared_ptr<void> {
                                      HANDLE h = ::CreateFileW(DriverFile().c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                               nullptr, OPEN_EXISTING, 0, nullptr);
                                      if (h == INVALID_HANDLE_VALUE) {
                                          return nullptr;
                                      }
                                      return std::shared_ptr<void>(h, ::CloseHandle);
                                  },
                                  "Can't copy file"},
                      NotReplaced{"ProgramFilesOpenToEveryone",
                                  []() -> std::shared_ptr<void> {
                                      if (!test_support::OpenToEveryone(KnownFolder(CSIDL_PROGRAM_FILES))) {
                                          return nullptr;
                                      }
                                      // The test's prefix is its own: nothing to give back.
                                      return std::make_shared<int>(0);
                                  },
                                  "may change it"}),
    [](const ::testing::TestParamInfo<NotReplaced>& info) { return std::string(info.param.name); });

// The folder an earlier install recorded is kept, even when it is not the
// default; a silent run that names another folder is refused.
TEST_F(FreshPrefix, AnUpgradeStaysInTheInstallsOwnFolder)
{
    ::CoInitialize(nullptr);
    const std::wstring other = KnownFolder(CSIDL_PROGRAM_FILES) + L"\\Gate Console";
    ASSERT_EQ(0u, RunToEnd(Quoted(OlderSetupExe()) + L" /S /TRYOUT /D=" + other));
    ASSERT_EQ(other, EntryValue(L"InstallLocation"));

    // Another folder is refused however it is given, the default one
    // too, and the log of the refusal is written whatever the order.
    const std::wstring elsewhere = KnownFolder(CSIDL_PROGRAM_FILES) + L"\\Elsewhere";
    const std::wstring log = L" /LOG=" + Quoted(LogFile());
    const std::wstring refusals[] = {L" /D=" + elsewhere, L" /D=" + InstallDir(),
                                     log + L" " + Quoted(L"/D=" + elsewhere), L" " + Quoted(L"/D=" + elsewhere) + log,
                                     log + L" /D=" + elsewhere};
    for (const std::wstring& options : refusals) {
        SCOPED_TRACE(Narrow(options));
        ::DeleteFileW(LogFile().c_str());
        EXPECT_EQ(2u, RunToEnd(Quoted(SetupExe()) + L" /S" + options));
        EXPECT_EQ(kOlder, EntryValue(L"DisplayVersion"));
        EXPECT_FALSE(Exists(elsewhere));
        EXPECT_FALSE(Exists(InstallDir()));
        if (options.find(L"/LOG=") != std::wstring::npos) {
            EXPECT_NE(std::string::npos, Contents(LogFile()).find("an upgrade stays in that folder"))
                << Contents(LogFile());
        }
    }

    // The installed folder itself is taken in any of its spellings.
    wchar_t shortName[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetShortPathNameW(other.c_str(), shortName, MAX_PATH));
    ASSERT_NE(other, std::wstring(shortName)) << "the folder has a short name of its own";
    std::wstring upper = other;
    for (wchar_t& c : upper) {
        c = static_cast<wchar_t>(::towupper(c));
    }
    const std::wstring spellings[] = {L" /D=" + std::wstring(shortName) + L"\\", L" " + Quoted(L"/D=" + upper)};
    for (const std::wstring& options : spellings) {
        SCOPED_TRACE(Narrow(options));
        EXPECT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT" + options));
        EXPECT_EQ(other, EntryValue(L"InstallLocation"));
    }

    EXPECT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT"));
    EXPECT_EQ(kThis, EntryValue(L"DisplayVersion"));
    EXPECT_EQ(other, EntryValue(L"InstallLocation"));
    EXPECT_EQ(kInstalled, Tree(other));
    ExpectTheBuildsFiles(other);
    EXPECT_FALSE(Exists(InstallDir())) << "nothing in the default folder";
    EXPECT_EQ(other + L"\\KorvelGUI.exe", ReadLink(MenuDir() + L"\\KorvelGUI.lnk").target);
    ::CoUninitialize();
}

// A newer version installed: silently refused (2) and nothing changed,
// unless /DOWNGRADE confirms it; by hand, the question says so and Cancel
// changes nothing.
TEST_F(FreshPrefix, ADowngradeIsRefusedUnlessConfirmed)
{
    ASSERT_EQ(0u, RunToEnd(Quoted(NewerSetupExe()) + L" /S /TRYOUT"));
    const std::string newerDriver = Contents(TryOutDriver());

    EXPECT_EQ(2u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT /LOG=" + LogFile()));
    EXPECT_NE(std::string::npos, Contents(LogFile()).find("Not installed: a downgrade")) << Contents(LogFile());
    EXPECT_EQ(kNewer, EntryValue(L"DisplayVersion"));
    EXPECT_EQ(newerDriver, Contents(TryOutDriver()));

    {
        // By hand the first page says what a downgrade does; the question
        // comes on Next, owned by the wizard.
        Child setup(Quoted(SetupExe()));
        HWND wizard = nullptr;
        ASSERT_NO_FATAL_FAILURE(StartWizard(setup, wizard, L"KorvelGUI 99.0.0.0, a newer version, is installed in"));
        EXPECT_TRUE(Shows(wizard, L"replaces it with the older version 1.0.0.1"));
        HWND box = nullptr;
        auto asked = [&] {
            return (box = WaitForWindowSaying(setup.Pid(), L"a newer version than this one", 0, wizard)) != nullptr;
        };
        ASSERT_TRUE(PressUntil(wizard, VK_RETURN, asked, 20000));
        EXPECT_EQ(wizard, ::GetWindow(box, GW_OWNER)) << "the question has the wizard for its owner";
        EXPECT_TRUE(PressUntil(
            box, VK_ESCAPE, [&] { return !::IsWindow(box); }, 20000));
        EXPECT_EQ(1u, setup.Wait(30000));
        EXPECT_EQ(kNewer, EntryValue(L"DisplayVersion"));
    }

    EXPECT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT /DOWNGRADE"));
    EXPECT_EQ(kThis, EntryValue(L"DisplayVersion"));
    ExpectTheBuildsFiles(InstallDir());
}

// --- Refusals before a console is closed ------------------------------------

namespace {

// A file of the install opened by another program, shared with nobody.
class FileInUse {
public:
    explicit FileInUse(const std::wstring& path)
        : m_file(::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr))
    {
    }
    bool Open() const { return static_cast<bool>(m_file); }

private:
    handles::UniqueKernelHandle m_file;
};

struct RefusalCase {
    const char* name;
    bool uninstaller;  // else the installer over the install
};

}  // namespace

class RefusedWithAFileInUse : public Installed, public ::testing::WithParamInterface<RefusalCase> {};

// The uninstaller, and the installer over the install, refuse a file in use
// before they close the console: it goes on monitoring, its prompt open.
TEST_P(RefusedWithAFileInUse, LeavesTheConsoleMonitoring)
{
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());
    const std::string before = Contents(TryOutDriver());
    FileInUse held(InstallDir() + L"\\LICENSE.txt");
    ASSERT_TRUE(held.Open());

    const std::wstring line = GetParam().uninstaller ? UninstallInPlace() : Quoted(SetupExe()) + L" /S /TRYOUT";
    EXPECT_EQ(2u, RunToEnd(line, 60000));
    ExpectStillInstalled();
    EXPECT_EQ(before, Contents(TryOutDriver()));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));
    console.ExpectStillMonitoringAndAnswer();
}

INSTANTIATE_TEST_SUITE_P(Tools, RefusedWithAFileInUse,
                         ::testing::Values(RefusalCase{"Uninstaller", true}, RefusalCase{"Installer", false}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

// A file that the console loads, held by another program too, is found in
// use only once the console has closed: nothing is changed, and the console
// is started again (with monitoring off, which the exit code 2's message
// says).
class RefusedWithALoadedFileInUse : public RefusedWithAFileInUse {};

TEST_P(RefusedWithALoadedFileInUse, StartsTheConsoleAgain)
{
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());
    const DWORD consolePid = console.App().Pid();
    const std::string before = Contents(InstallDir() + L"\\ostrel.dll");
    handles::UniqueKernelHandle held(::CreateFileW((InstallDir() + L"\\ostrel.dll").c_str(), GENERIC_READ,
                                                   FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);

    const std::wstring line = GetParam().uninstaller ? UninstallInPlace() : Quoted(SetupExe()) + L" /S /TRYOUT";
    EXPECT_EQ(2u, RunToEnd(line, 90000));
    held.reset();
    console.ExpectAnsweredByItsTicks();
    ExpectStillInstalled();
    EXPECT_EQ(before, Contents(InstallDir() + L"\\ostrel.dll"));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));
    HWND again = ConsoleOtherThan(consolePid, 20000);
    ASSERT_NE(nullptr, again) << "the console runs again";
    CloseConsoleWindow(again);
}

INSTANTIATE_TEST_SUITE_P(Tools, RefusedWithALoadedFileInUse,
                         ::testing::Values(RefusalCase{"Uninstaller", true}, RefusalCase{"Installer", false}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

// With no console running, a file that a console would load, held by
// another program, is found before anything changes: the uninstaller and
// the installer over the install refuse, with every file as it was.
class RefusedWithALoadedFileInUseAndNoConsole : public RefusedWithAFileInUse {};

TEST_P(RefusedWithALoadedFileInUseAndNoConsole, ChangesNothing)
{
    // A line that the installer's copy of the file would not have.
    const std::wstring help = InstallDir() + L"\\Help.txt";
    {
        std::ofstream out(Narrow(help), std::ios::binary | std::ios::app);
        out << "\r\nA line of the operator's.\r\n";
    }
    const std::string before = Contents(help);
    handles::UniqueKernelHandle held(::CreateFileW((InstallDir() + L"\\ostrel.dll").c_str(), GENERIC_READ,
                                                   FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);

    const std::wstring line = GetParam().uninstaller ? UninstallInPlace() : Quoted(SetupExe()) + L" /S /TRYOUT";
    EXPECT_EQ(2u, RunToEnd(line, 90000));
    held.reset();
    ExpectStillInstalled();
    EXPECT_EQ(before, Contents(help)) << "nothing was replaced";
    EXPECT_EQ(nullptr, ::FindWindowW(L"#32770", L"KorvelGUI")) << "no console was started";
}

INSTANTIATE_TEST_SUITE_P(Tools, RefusedWithALoadedFileInUseAndNoConsole,
                         ::testing::Values(RefusalCase{"Uninstaller", true}, RefusalCase{"Installer", false}),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) {
                             return std::string(info.param.name);
                         });

// A file held only for a moment (by a virus scanner, say) is tried again:
// once it is let go, the install goes on.
TEST_F(Installed, AFileInUseForAMomentIsTriedAgain)
{
    const std::wstring license = InstallDir() + L"\\LICENSE.txt";
    std::optional<FileInUse> held(std::in_place, license);
    ASSERT_TRUE(held->Open());
    ::DeleteFileW(LogFile().c_str());

    Child setup(Quoted(SetupExe()) + L" /S /TRYOUT /LOG=" + LogFile());
    ASSERT_TRUE(setup.Started());
    const std::string retry = "In use, trying again: " + Narrow(license);
    EXPECT_TRUE(
        WaitUntil([&] { return Contents(LogFile()).find(retry) != std::string::npos; }, 60000, "the retry in the log"))
        << Contents(LogFile());
    held.reset();
    EXPECT_EQ(0u, setup.Wait(120000)) << Contents(LogFile());
    ExpectTheBuildsFiles(InstallDir());
}

// The driver service refuses the stop that replacing its driver needs (on
// Windows a driver without an unload routine does, with 1052): the upgrade
// says so with the error at once, waits for no stop that cannot come, and
// the service runs on.
TEST_F(OlderInstalled, AStopTheServiceRefusesIsSaidAtOnce)
{
    // The kernel's copy is the older try-out's, under a service that takes
    // no stop request.
    const std::wstring drivers = DriverFile().substr(0, DriverFile().rfind(L'\\'));
    ::CreateDirectoryW(drivers.c_str(), nullptr);
    ASSERT_TRUE(::CopyFileW(TryOutDriver().c_str(), DriverFile().c_str(), FALSE));
    ASSERT_NO_FATAL_FAILURE(RegisterUnstoppableService());

    const ULONGLONG start = ::GetTickCount64();
    EXPECT_EQ(4u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT /LOG=" + LogFile()));
    const ULONGLONG took = ::GetTickCount64() - start;
    const std::string log = Contents(LogFile());
    EXPECT_NE(std::string::npos, log.find("could not be stopped (error 1052)")) << log;
    // The service step would wait 30 s for a stop.
    EXPECT_LT(took, 25000u) << "waited for a stop that was refused";
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));
    EXPECT_EQ(kThis, EntryValue(L"DisplayVersion")) << "the rest is installed";
}

// The same version again, by hand, over a monitoring console: the pages say
// that it is installed again, not replaced by an upgrade.
TEST_F(Installed, AReinstallByHandSaysSo)
{
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());
    const DWORD consolePid = console.App().Pid();

    Child setup(Quoted(SetupExe()));
    HWND wizard = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartWizard(setup, wizard, L"KorvelGUI 1.0.0.1 is installed in"));
    EXPECT_TRUE(Shows(wizard, L"Setup installs it again in that folder"));
    EXPECT_FALSE(Shows(wizard, L"replaces it with version"));
    ASSERT_NO_FATAL_FAILURE(EnterFromTo(wizard, L"Welcome to KorvelGUI Setup", L"Choose Components"));
    HWND offer = PressForTheOffer(wizard, setup.Pid());
    ASSERT_NE(nullptr, offer);
    ASSERT_TRUE(PressUntil(
        offer, VK_RETURN, [&] { return !::IsWindow(offer); }, 20000));
    console.ExpectAnsweredByItsTicks();
    ASSERT_TRUE(WaitUntil([&] { return Shows(wizard, L"Completing KorvelGUI Setup"); }, 60000, "the finish page"));
    EXPECT_TRUE(Shows(wizard, L"KorvelGUI 1.0.0.1 is installed again in"));
    EXPECT_TRUE(Shows(wizard, L"closed for the reinstall"));
    EXPECT_FALSE(Shows(wizard, L"upgrade"));
    HWND again = ConsoleOtherThan(consolePid, 20000);
    ASSERT_NE(nullptr, again) << "the console runs again";
    EXPECT_TRUE(WaitUntil([&] { return ::GetForegroundWindow() == wizard; }, 10000, "the finish page in front"));
    ASSERT_TRUE(PressUntil(
        wizard, VK_RETURN, [&] { return !::IsWindow(wizard); }, 20000));
    EXPECT_EQ(3u, setup.Wait(30000));
    EXPECT_TRUE(InstalledConsoleRuns(PidOf(again))) << "Enter finished the wizard, not the console";
    CloseConsoleWindow(again);
}

// The kernel's copy of the driver is the earlier try-out's stand-in, and an
// upgrade leaves the try-out out: that is said, and the install that puts
// the try-out back replaces the kernel's copy with its own stand-in.
TEST_F(OlderInstalled, ATryOutLeftOutAndPutBackStillReplacesTheKernelsDriver)
{
    ASSERT_NO_FATAL_FAILURE(InstallDriverWithTheConsole(true));
    const std::string olderDriver = Contents(DriverFile());
    // Not EXPECT_EQ on the files: it would print both.
    ASSERT_TRUE(Contents(TryOutDriver()) == olderDriver);

    EXPECT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S /LOG=" + LogFile()));
    EXPECT_EQ(kProduct, Tree(InstallDir())) << "the try-out was left out";
    EXPECT_TRUE(olderDriver == Contents(DriverFile()));
    EXPECT_NE(std::string::npos, Contents(LogFile()).find("still has the stand-in driver of the earlier try-out"))
        << Contents(LogFile());

    EXPECT_EQ(0u, RunToEnd(Quoted(SetupExe()) + L" /S /TRYOUT /LOG=" + LogFile())) << Contents(LogFile());
    EXPECT_EQ(kInstalled, Tree(InstallDir()));
    EXPECT_TRUE(Contents(TryOutDriver()) == Contents(DriverFile())) << "the kernel's copy is this version's stand-in";
    EXPECT_FALSE(olderDriver == Contents(DriverFile()));
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService)) << "started again";
}
