// The gate is never silently off: a second console cannot take it from the
// first, and monitoring goes on by itself after the driver was restarted under it.
#include "console_fixture.h"

#include <algorithm>
#include <memory>
#include <string>

#include "tool_run.h"

using namespace console_test;
using namespace gate_test;

namespace {

bool AnyDone(const std::vector<Request>& r)
{
    return !OfCode(r, IOCTL_DISPATCH_DONE).empty();
}

}  // namespace

class Gate : public Console {
protected:
    // Answers the prompt of `pid` with OK once it takes answers.
    void AnswerPrompt(DWORD pid)
    {
        HWND prompt = remote::WaitForWindow(pid, kGreyList, 15000);
        ASSERT_NE(nullptr, prompt) << "no prompt";
        ASSERT_TRUE(AnswerOk(prompt));
    }

    // A batch of one, shown by this console and allowed by its operator.
    void ExpectShownAndAnswered(uint32_t pid)
    {
        client->ClearLog();
        Queue({pid});
        AnswerPrompt(app->Pid());
        const std::vector<Request> requests = WaitForRequests(*client, &AnyDone, 10000);
        EXPECT_EQ(1, std::count(requests.begin(), requests.end(), Allow(pid))) << "pid " << pid;
    }
};

TEST_F(Gate, ASecondConsoleCannotTakeTheGateFromTheFirst)
{
    Launch();
    InstallAndStart();
    StartMonitoring();
    client->ClearLog();

    remote::Program second(L"KorvelGUI.exe");
    ASSERT_TRUE(second.Started());
    HWND secondMain = remote::WaitForWindow(second.Pid(), kMain);
    ASSERT_NE(nullptr, secondMain);

    // Its Monitoring Start shows the error box, and it registers nothing.
    remote::Click(secondMain, 1004);
    HWND box = remote::WaitForWindow(second.Pid(), L"Error", 10000);
    ASSERT_NE(nullptr, box) << "the second console's Monitoring Start must fail visibly";
    std::vector<std::wstring> texts = remote::ChildTexts(box);
    EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), L"Error happened"));
    ::PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(remote::WaitGone(box));
    EXPECT_TRUE(OfCode(Requests(FromPid(client->ReadLog(), second.Pid())), IOCTL_REGISTER_EVENT).empty());

    // Batches still go to the first, and never to the second.
    client->ClearLog();
    Queue({9101});
    AnswerPrompt(app->Pid());
    EXPECT_EQ(nullptr, remote::FindWindowOf(second.Pid(), kGreyList));
    std::vector<Request> requests = WaitForRequests(*client, &AnyDone, 10000);
    EXPECT_EQ(1, std::count(requests.begin(), requests.end(), Allow(9101)));

    // The second's Monitoring Stop stops nothing for the first.
    EXPECT_TRUE(SendClick(secondMain, 1005)) << "Monitoring Stop did not return; a box is open?";
    EXPECT_EQ(nullptr, remote::FindWindowOf(second.Pid(), L"Error"));
    EXPECT_TRUE(Requests(FromPid(client->ReadLog(), second.Pid())).empty()) << "the second sent the driver nothing";
    ExpectShownAndAnswered(9102);

    ::PostMessageW(secondMain, WM_CLOSE, 0, 0);
    EXPECT_EQ(0u, second.WaitForExit(10000));
    EXPECT_TRUE(Requests(FromPid(client->ReadLog(), second.Pid())).empty());
    ExpectShownAndAnswered(9103);

    // Once the first has stopped, the second can monitor.
    Press(1005, false);
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !r.empty() && r.back() == StopMonitoring(); });
    remote::Program third(L"KorvelGUI.exe");
    HWND thirdMain = remote::WaitForWindow(third.Pid(), kMain);
    ASSERT_NE(nullptr, thirdMain);
    client->ClearLog();
    remote::Click(thirdMain, 1004);
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !OfCode(r, IOCTL_REGISTER_EVENT).empty(); });
    EXPECT_EQ(nullptr, remote::FindWindowOf(third.Pid(), L"Error"));
    client->ClearLog();
    Queue({9104});
    AnswerPrompt(third.Pid());
    requests = WaitForRequests(*client, &AnyDone, 10000);
    EXPECT_EQ(1, std::count(requests.begin(), requests.end(), Allow(9104)));
    ::PostMessageW(thirdMain, WM_CLOSE, 0, 0);
    EXPECT_EQ(0u, third.WaitForExit(10000));
}

// How the driver is stopped and started under a running monitor.
enum class Route { ConsoleButtons, ServiceManager };

// When the prompt of a real held program is open: after the restart only,
// or across it as well (the driver stopped while it is open).
enum class PromptOpen { AfterTheRestart, AcrossTheRestart };

struct RestartCase {
    const char* name;
    Route route;
    PromptOpen prompt;
    // Monitoring Start while the driver is stopped (with no prompt open: the
    // prompt disables the console's window)
    bool startPressedWhileAway;
    bool startPressedOnceBack;  // Monitoring Start as soon as the driver runs
};

void PrintTo(const RestartCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriverRestartUnderTheMonitor : public Gate, public ::testing::WithParamInterface<RestartCase> {
protected:
    // sc, as an administrator types it in another terminal.
    static void Sc(const wchar_t* verb)
    {
        std::wstring line = std::wstring(L"sc.exe ") + verb + L" " + kService;
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        ASSERT_TRUE(
            ::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(pi.hProcess, 30000));
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }

    void DriverStop(Route route)
    {
        client.reset();  // the control device goes with the driver
        if (route == Route::ConsoleButtons)
            Press(1002, false);
        else
            Sc(L"stop");
        ASSERT_TRUE(standin::WaitForServiceState(kService, SERVICE_STOPPED));
        if (route == Route::ConsoleButtons)
            ExpectStatus(kInstalled);
    }

    void DriverStart(Route route)
    {
        if (route == Route::ConsoleButtons) {
            Press(1001, false);
            ExpectStatus(kStarted);
        } else {
            Sc(L"start");
        }
        ASSERT_TRUE(standin::WaitForServiceState(kService, SERVICE_RUNNING));
        client.reset(new standin::Client());
        WatchIdle(*client);
    }

    // A real program held by korvelctl: its prompt is waited for.
    struct Held {
        std::wstring exe = test_support::ProgramDir() + L"standin_held_a.exe";
        std::wstring marker;
        std::unique_ptr<test_support::ToolRun> hold;
        HWND prompt = nullptr;
    };

    std::unique_ptr<Held> HoldProgram(const wchar_t* tag)
    {
        std::unique_ptr<Held> held(new Held);
        held->marker = TempMarker(tag);
        held->hold.reset(
            new test_support::ToolRun(L"hold --timeout 30 " + Quoted(held->exe) + L" " + Quoted(held->marker)));
        held->prompt = remote::WaitForWindow(app->Pid(), kGreyList, 15000);
        return held;
    }

    // OK on its prompt; korvelctl then reports the verdict it got.
    test_support::RunResult Answer(Held& held)
    {
        EXPECT_TRUE(AnswerOk(held.prompt));
        return held.hold->Finish(40000);
    }
};

// Monitoring goes on across a driver restart with no click: the next real
// program held is shown and allowed, and its verdict reaches it.
TEST_P(DriverRestartUnderTheMonitor, TheNextHeldProgramIsShownWithoutAClick)
{
    const RestartCase& c = GetParam();
    Launch();
    InstallAndStart();
    StartMonitoring();

    std::unique_ptr<Held> across;
    if (c.prompt == PromptOpen::AcrossTheRestart) {
        across = HoldProgram(L"across");
        ASSERT_NE(nullptr, across->prompt) << across->hold->Finish().output;
    }
    DriverStop(c.route);
    if (c.startPressedWhileAway)
        Press(1004, true);  // no device to register with: the box, never a silent success
    DriverStart(c.route);
    if (c.startPressedOnceBack)
        Press(1004, false);
    if (across) {
        // Its driver went with its record: the operator's answer reaches
        // nobody, and the program gets no verdict.
        test_support::RunResult lost = Answer(*across);
        EXPECT_EQ(std::string::npos, lost.output.find("allowed")) << lost.output;
        EXPECT_FALSE(Exists(across->marker)) << "a program without a verdict never runs";
    }
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !OfCode(r, IOCTL_REGISTER_EVENT).empty(); });
    ExpectNoBox();

    std::unique_ptr<Held> next = HoldProgram(L"next");
    ASSERT_NE(nullptr, next->prompt) << "no prompt after the restart: " << next->hold->Finish().output;
    const test_support::RunResult result = Answer(*next);
    EXPECT_EQ(0u, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("allowed: resumed")) << result.output;
    EXPECT_TRUE(WaitUntil([&] { return Exists(next->marker); }, 5000, "the allowed program's marker"));
    ::DeleteFileW(next->marker.c_str());

    // And it stops and starts as ever.
    Press(1005, false);
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !r.empty() && r.back() == StopMonitoring(); });
    ExpectNoBox();
    Press(1004, false);
    ExpectNoBox();
    ExpectShownAndAnswered(9204);
    Press(1005, false);
    ExpectNoBox();
}

INSTANTIATE_TEST_SUITE_P(
    Console, DriverRestartUnderTheMonitor,
    ::testing::Values(RestartCase{"ConsoleButtons", Route::ConsoleButtons, PromptOpen::AfterTheRestart, false, false},
                      RestartCase{"ConsoleButtonsMonitoringStartWhileAway", Route::ConsoleButtons,
                                  PromptOpen::AfterTheRestart, true, false},
                      RestartCase{"ServiceManager", Route::ServiceManager, PromptOpen::AfterTheRestart, false, true},
                      RestartCase{"ServiceManagerWithAPromptOpen", Route::ServiceManager, PromptOpen::AcrossTheRestart,
                                  false, false},
                      RestartCase{"ServiceManagerMonitoringStartWhileAway", Route::ServiceManager,
                                  PromptOpen::AfterTheRestart, true, false}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

// Monitoring Stop while the driver is away ends the run: nothing comes back
// by itself, and Monitoring Start works once the driver runs.
TEST_F(DriverRestartUnderTheMonitor, MonitoringStopWhileAwayEndsTheRun)
{
    Launch();
    InstallAndStart();
    StartMonitoring();
    DriverStop(Route::ConsoleButtons);
    Press(1005, false);
    ExpectNoBox();
    DriverStart(Route::ConsoleButtons);
    Queue({9301});  // held while nobody monitors: shown once monitoring runs again
    client->ClearLog();
    Press(1004, false);
    ExpectNoBox();
    AnswerPrompt(app->Pid());
    const std::vector<Request> requests = WaitForRequests(*client, &AnyDone, 10000);
    EXPECT_EQ(1, std::count(requests.begin(), requests.end(), Allow(9301)));
    Press(1005, false);
    ExpectNoBox();
}

// The message with which the closing console answers its open prompt, posted
// by another process before and after the arming time, with whatever it may
// carry: the prompt stays open and nothing is decided. The console's own
// close still answers it, with its ticks.
TEST_F(Gate, AnotherProcessCannotAnswerThePrompt)
{
    Launch();
    InstallAndStart();
    StartMonitoring();
    client->ClearLog();
    Queue({6101, 6102});
    HWND prompt = remote::WaitForWindow(app->Pid(), kGreyList, 15000);
    ASSERT_NE(nullptr, prompt) << "no prompt";
    remote::ListView list(app->Handle(), ::GetDlgItem(prompt, 1007));
    ASSERT_TRUE(WaitUntil([&] { return list.Count() >= 2; }, 5000, "two rows"));
    ASSERT_EQ(2, list.Count());

    const UINT answer = ::RegisterWindowMessageW(L"KorvelGUI.AnswerPrompt");
    ASSERT_NE(0u, answer);
    auto postAnswers = [&] {
        const WPARAM values[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF};
        for (WPARAM w : values)
            for (WPARAM l : values)
                ASSERT_TRUE(::PostMessageW(prompt, answer, w, static_cast<LPARAM>(l)));
    };
    postAnswers();
    ASSERT_TRUE(WaitArmed(prompt)) << "the prompt is gone or never armed";
    list.SetChecked(1, true);
    postAnswers();
    // Posted messages are handled in order: once "Uncheck all" has taken the
    // tick away, every answer before it has been handled.
    remote::Click(prompt, 1025);
    ASSERT_TRUE(WaitUntil([&] { return !list.Checked(1); }, 5000, "the prompt to take the click"));
    EXPECT_TRUE(::IsWindow(prompt) && ::IsWindowVisible(prompt)) << "another process answered the prompt";
    const std::vector<Request> before = Requests(*client);
    EXPECT_TRUE(OfCode(before, IOCTL_ALLOW_PROCESS).empty() && OfCode(before, IOCTL_DENY_PROCESS).empty());

    list.SetChecked(0, true);
    ::PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(0u, app->WaitForExit(15000)) << "the console ends, in time and without a crash";
    const std::vector<Request> after = Requests(FromPid(client->ReadLog(), app->Pid()));
    EXPECT_EQ(1, std::count(after.begin(), after.end(), Deny(6101)));
    EXPECT_EQ(1, std::count(after.begin(), after.end(), Allow(6102)));
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(StopMonitoring(), after.back());
}
