// The uninstaller: it removes the driver service and everything it
// installed, or refuses and removes nothing; whatever can refuse is checked
// before a running console is closed, which is offered in front of an open
// prompt; it waits for a service to report that it stopped, and up to 30 s
// for a console to close.
#include <windows.h>
#include <shlobj.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "install_support.h"
#include "unique_any.h"

using namespace package_test;

namespace {

// The uninstaller run by hand, Enter on its first page until it offers to
// close the console. Not run in place, it copies itself to the temporary
// folder, and the copy shows the pages.
void ToTheOffer(Child& uninstall, HWND& wizard, HWND& offer)
{
    ASSERT_TRUE(uninstall.Started());
    wizard = WaitForTopWindow(L"KorvelGUI Uninstall", 30000);
    ASSERT_NE(nullptr, wizard);
    offer = PressForTheOffer(wizard, PidOf(wizard), 60000);
    ASSERT_NE(nullptr, offer) << "the offer to close the console";
}

}  // namespace

// Installed but not running, and never installed: the uninstaller removes
// what there is and leaves nothing. The driver is installed as a user
// installs it, with the installed console's Install (the library's export),
// so the service and the driver file in System32\Drivers both exist.
TEST_F(Installed, UninstallerRemovesAStoppedDriverService)
{
    ASSERT_NO_FATAL_FAILURE(InstallDriverWithTheConsole(false));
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

// A running service under the gate's name that takes no stop request:
// the uninstaller refuses and removes nothing.
TEST_F(Installed, UninstallerRefusesWhileTheServiceCannotBeStopped)
{
    ASSERT_NO_FATAL_FAILURE(RegisterUnstoppableService());

    // Run in place (_?=) so that its own exit code is seen.
    Child uninstall(UninstallInPlace());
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
    Child uninstall(UninstallInPlace(L""));
    ASSERT_TRUE(uninstall.Started());
    HWND confirm = WaitForWindowSaying(uninstall.Pid(), L"&Uninstall", 20000);
    ASSERT_NE(nullptr, confirm);
    EXPECT_TRUE(Shows(confirm, L"The driver service Zanteth, when it is installed, is stopped and removed too"))
        << "the confirmation page says what goes";
    remote::Click(confirm, IDOK);  // the confirmation page's "Uninstall"
    HWND box = WaitForWindowSaying(uninstall.Pid(), L"The driver service Zanteth is running and could not be stopped",
                                   20000, confirm);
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

// By hand, driven by keys: Enter on the confirmation page, Enter on the
// offer to close the console, Enter on the last page. The console answers
// its prompt as its ticks stand and ends; then everything goes.
TEST_F(Installed, UninstallerOffersToCloseAMonitoringConsoleAndThenLeavesNothing)
{
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());

    Child uninstall(Quoted(InstallDir() + L"\\Uninstall.exe"));
    HWND wizard = nullptr, offer = nullptr;
    ASSERT_NO_FATAL_FAILURE(ToTheOffer(uninstall, wizard, offer));
    const DWORD pid = PidOf(wizard);
    EXPECT_TRUE(::IsWindow(console.Prompt())) << "the prompt is still open when the offer is taken";
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService)) << "nothing removed before the answer";
    ASSERT_TRUE(PressUntil(
        offer, VK_RETURN, [&] { return !::IsWindow(offer); }, 20000));

    EXPECT_EQ(0u, console.App().WaitForExit(30000)) << "the console closed";
    console.ExpectAnsweredByItsTicks();
    HWND done = nullptr;
    ASSERT_TRUE(
        WaitUntil([] { return !Exists(InstallDir() + L"\\KorvelGUI.exe"); }, 60000, "the console's file to go"));
    done = WaitForWindowSaying(pid, L"Completed", 30000);
    ASSERT_NE(nullptr, done);
    // Its details are readable lines, not the command line of its service step.
    std::vector<std::wstring> details = DetailLines(wizard);
    EXPECT_NE(details.end(), std::find(details.begin(), details.end(), L"Removing driver service Zanteth"));
    for (const std::wstring& line : details) {
        EXPECT_EQ(std::wstring::npos, line.find(L"KORVELSERVICE")) << Narrow(line);
        EXPECT_EQ(std::wstring::npos, line.find(L"Execute:")) << Narrow(line);
    }
    EXPECT_TRUE(PressUntil(
        wizard, VK_RETURN, [&] { return !::IsWindow(wizard); }, 20000));
    EXPECT_TRUE(WaitUntil([] { return !Exists(InstallDir()) && !KeyExists(kUninstallKey); }, 60000,
                          "the folder and the entry to go"));
    ExpectNothingLeft();
}

// Cancel on the offer: nothing is removed, the console goes on monitoring.
TEST_F(Installed, UninstallerCancelledAtTheOfferToCloseTheConsoleRemovesNothing)
{
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());

    Child uninstall(UninstallInPlace(L""));
    HWND wizard = nullptr, offer = nullptr;
    ASSERT_NO_FATAL_FAILURE(ToTheOffer(uninstall, wizard, offer));
    ASSERT_TRUE(PressUntil(
        offer, VK_ESCAPE, [&] { return !::IsWindow(offer); }, 20000));
    EXPECT_TRUE(PressUntil(
        wizard, VK_RETURN, [&] { return !::IsWindow(wizard); }, 20000));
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

// Silently, with a console of the install running: the uninstaller closes
// it, removes everything, and says in its exit code (3) whether monitoring
// was stopped. The console monitors under the claim's first name or, when
// another user's program made that one, under the next; or it does not
// monitor, and the name is another user's mutex, which is no monitor's claim.
struct ClaimCase {
    const char* name;
    Squat squat;
    bool monitoring;
    DWORD exitCode;
};

class SilentUninstallerOverARunningConsole : public Installed, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(SilentUninstallerOverARunningConsole, SaysWhetherMonitoringStopped)
{
    const ClaimCase& c = GetParam();
    ClaimSquatter squatter(c.squat);
    MonitoringConsole console;
    std::unique_ptr<remote::Program> idle;
    HANDLE process = nullptr;
    if (c.monitoring) {
        ASSERT_NO_FATAL_FAILURE(console.Start());
        EXPECT_EQ(c.squat == Squat::Event, ClaimNamed(L"Global\\korvel-monitor-2"))
            << "the console's claim took the next name";
        process = console.App().Handle();
    } else {
        idle.reset(new remote::Program(InstallDir() + L"\\KorvelGUI.exe", InstallDir()));
        ASSERT_TRUE(idle->Started());
        ASSERT_NE(nullptr, remote::WaitForWindow(idle->Pid(), L"KorvelGUI"));
        process = idle->Handle();
    }

    EXPECT_EQ(c.exitCode, RunToEnd(UninstallInPlace(), 90000));
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(process, 10000)) << "the console closed";
    if (c.monitoring) {
        console.ExpectAnsweredByItsTicks();
    }
    // Run in place, the uninstaller leaves itself.
    EXPECT_EQ(std::set<std::wstring>{L"Uninstall.exe"}, Tree(InstallDir()));
    ::DeleteFileW((InstallDir() + L"\\Uninstall.exe").c_str());
    ::RemoveDirectoryW(InstallDir().c_str());
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Claims, SilentUninstallerOverARunningConsole,
                         ::testing::Values(ClaimCase{"MonitoringUnderTheFirstName", Squat::None, true, 3},
                                           ClaimCase{"MonitoringUnderAFallbackName", Squat::Event, true, 3},
                                           ClaimCase{"NotMonitoringBesideAnotherUsersMutex", Squat::Mutex, false, 0}),
                         [](const ::testing::TestParamInfo<ClaimCase>& info) { return std::string(info.param.name); });

// Silently, with a console that hangs: one that answers within the 30 s the
// uninstaller waits is closed and everything goes; one that does not is
// waited for the whole 30 s, and then nothing is removed, the driver
// service included.
struct HungConsole {
    const char* name;
    DWORD hungMs;  // INFINITE: until the uninstaller has ended
    DWORD exitCode;
    DWORD atLeastMs;  // the uninstaller's run
};

class SilentUninstallerWithAHungConsole : public Installed, public ::testing::WithParamInterface<HungConsole> {};

TEST_P(SilentUninstallerWithAHungConsole, WaitsUpToThirtySeconds)
{
    const HungConsole& c = GetParam();
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());
    const DWORD pid = console.App().Pid();
    SuspendThreadsOf(pid, true);
    std::thread resume;
    if (c.hungMs != INFINITE) {
        resume = std::thread([pid, &c] {
            ::Sleep(c.hungMs);
            SuspendThreadsOf(pid, false);
        });
    }

    const ULONGLONG start = ::GetTickCount64();
    Child uninstall(UninstallInPlace());
    ASSERT_TRUE(uninstall.Started());
    const DWORD code = uninstall.Wait(90000);
    const ULONGLONG took = ::GetTickCount64() - start;
    if (resume.joinable()) {
        resume.join();
    } else {
        SuspendThreadsOf(pid, false);
    }
    EXPECT_EQ(c.exitCode, code);
    EXPECT_GE(took, c.atLeastMs) << "the uninstaller waited for the console";
    if (c.exitCode != 2) {
        EXPECT_EQ(0u, console.App().WaitForExit(10000)) << "the console closed";
        console.ExpectAnsweredByItsTicks();
        // Run in place, the uninstaller leaves itself.
        EXPECT_EQ(std::set<std::wstring>{L"Uninstall.exe"}, Tree(InstallDir()));
        ::DeleteFileW((InstallDir() + L"\\Uninstall.exe").c_str());
        ::RemoveDirectoryW(InstallDir().c_str());
        ExpectNothingLeft();
    } else {
        ExpectStillInstalled();
        EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(kService));
        EXPECT_TRUE(Exists(DriverFile()));
        ::PostMessageW(console.Main(), WM_CLOSE, 0, 0);
        console.ExpectAnsweredByItsTicks();
    }
}

INSTANTIATE_TEST_SUITE_P(Consoles, SilentUninstallerWithAHungConsole,
                         ::testing::Values(HungConsole{"ClosingAfterTenSeconds", 10000, 3, 10000},
                                           HungConsole{"NeverClosing", INFINITE, 2, 30000}),
                         [](const ::testing::TestParamInfo<HungConsole>& info) {
                             return std::string(info.param.name);
                         });


// A running service under the gate's name that takes no stop request: the
// uninstaller refuses before it closes a running console.
TEST_F(Installed, UninstallerRefusesAnUnstoppableServiceBeforeClosingTheConsole)
{
    ASSERT_NO_FATAL_FAILURE(RegisterUnstoppableService());
    remote::Program app(InstallDir() + L"\\KorvelGUI.exe", InstallDir());
    ASSERT_TRUE(app.Started());
    HWND main = remote::WaitForWindow(app.Pid(), L"KorvelGUI");
    ASSERT_NE(nullptr, main);

    EXPECT_EQ(2u, RunToEnd(UninstallInPlace(), 60000));
    ExpectStillInstalled();
    EXPECT_TRUE(InstalledConsoleRuns(app.Pid())) << "the console was not closed";
    EXPECT_TRUE(::IsWindow(main));
    ::PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(0u, app.WaitForExit(15000));
}

// A service that stays stop-pending after the stop request, as a driver with
// an open handle does on Windows. ostrel.dll's Stop, which the uninstaller
// calls, waits up to 10 s for SERVICE_STOPPED: a service that reports it
// within that time is removed, and the uninstall goes on; one that does not
// is refused (1053), and nothing is removed.
struct StopPending {
    const char* name;
    DWORD pendingMs;
    DWORD exitCode;
};

class UninstallerOverAStopPending : public Installed, public ::testing::WithParamInterface<StopPending> {};

TEST_P(UninstallerOverAStopPending, WaitsUpToTenSecondsForTheStop)
{
    const StopPending& c = GetParam();
    const std::wstring marker = TempMarker(L"stopped");
    ASSERT_NO_FATAL_FAILURE(
        RegisterUnstoppableService(L" --stop-after " + std::to_wstring(c.pendingMs) + L" " + Quoted(marker)));
    EXPECT_EQ(c.exitCode, RunToEnd(UninstallInPlace(), 60000));
    if (c.exitCode == 0) {
        EXPECT_TRUE(Exists(marker)) << "the service had reported SERVICE_STOPPED before the uninstaller ended";
        EXPECT_FALSE(standin::ServiceExists(kService));
        EXPECT_FALSE(Exists(InstallDir() + L"\\KorvelGUI.exe"));
    } else {
        EXPECT_TRUE(standin::ServiceExists(kService));
        ExpectStillInstalled();
    }
}

INSTANTIATE_TEST_SUITE_P(Stops, UninstallerOverAStopPending,
                         ::testing::Values(StopPending{"WithinTheWait", 3000, 0},
                                           StopPending{"AfterTheWait", 30000, 2}),
                         [](const ::testing::TestParamInfo<StopPending>& info) {
                             return std::string(info.param.name);
                         });

// The uninstaller's offer to close the console stands above the console's
// always-on-top prompt, in front.
TEST_F(Installed, TheOfferToCloseTheConsoleIsInFrontOfAnOpenPrompt)
{
    MonitoringConsole console;
    ASSERT_NO_FATAL_FAILURE(console.Start());
    ASSERT_TRUE(::GetWindowLongW(console.Prompt(), GWL_EXSTYLE) & WS_EX_TOPMOST) << "the prompt is always on top";

    Child uninstall(UninstallInPlace(L""));
    HWND wizard = nullptr, offer = nullptr;
    ASSERT_NO_FATAL_FAILURE(ToTheOffer(uninstall, wizard, offer));
    EXPECT_TRUE(::GetWindowLongW(offer, GWL_EXSTYLE) & WS_EX_TOPMOST);
    bool offerFirst = false;
    for (HWND w = ::GetTopWindow(nullptr); w; w = ::GetWindow(w, GW_HWNDNEXT)) {
        if (w == offer || w == console.Prompt()) {
            offerFirst = w == offer;
            break;
        }
    }
    EXPECT_TRUE(offerFirst) << "the offer is above the prompt";

    ASSERT_TRUE(PressUntil(
        offer, VK_ESCAPE, [&] { return !::IsWindow(offer); }, 20000));
    EXPECT_TRUE(PressUntil(
        wizard, VK_RETURN, [&] { return !::IsWindow(wizard); }, 20000));
    EXPECT_EQ(1u, uninstall.Wait(30000));
    ExpectStillInstalled();
    HWND prompt = console.Prompt();
    ASSERT_TRUE(remote::AnswerUntilGone(prompt, [prompt] { remote::Click(prompt, IDOK); }));
    console.ExpectAnsweredByItsTicks();
}

// A program has the install folder as its current folder: everything else
// goes, and the uninstaller says that the folder, empty, is left.
TEST_F(Installed, UninstallerSaysWhenItsFolderIsLeft)
{
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    wchar_t before[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, before);
    ASSERT_TRUE(::SetCurrentDirectoryW(InstallDir().c_str()));

    Child uninstall(Quoted(InstallDir() + L"\\Uninstall.exe"), temp);
    ASSERT_TRUE(uninstall.Started());
    HWND wizard = WaitForTopWindow(L"KorvelGUI Uninstall", 30000);
    ASSERT_NE(nullptr, wizard);
    HWND box = nullptr;
    auto said = [&] { return (box = WaitForWindowSaying(PidOf(wizard), L"is left, empty", 0, wizard)) != nullptr; };
    ASSERT_TRUE(PressUntil(wizard, VK_RETURN, said, 60000)) << "the uninstaller says that its folder is left";
    EXPECT_TRUE(Shows(box, InstallDir()));
    ASSERT_TRUE(PressUntil(
        box, VK_RETURN, [&] { return !::IsWindow(box); }, 20000));
    EXPECT_TRUE(WaitUntil([&] { return Shows(wizard, L"Completed"); }, 30000, "the completed page"));
    EXPECT_TRUE(PressUntil(
        wizard, VK_RETURN, [&] { return !::IsWindow(wizard); }, 20000));
    EXPECT_TRUE(Exists(InstallDir()));
    EXPECT_TRUE(Tree(InstallDir()).empty());
    EXPECT_FALSE(KeyExists(kUninstallKey));

    ASSERT_TRUE(::SetCurrentDirectoryW(before));
    EXPECT_TRUE(::RemoveDirectoryW(InstallDir().c_str())) << "nothing holds it any more";
    ExpectNothingLeft();
}
