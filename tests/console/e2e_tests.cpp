// The real KorvelGUI.exe, driven from outside under Xvfb, with the real
// ostrel.dll, Wine's service manager and the stand-in as "Zanteth".
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "console_fixture.h"
#include "narrow.h"
#include "tool_run.h"

using namespace gate_test;

using namespace console_test;

TEST_F(Console, StartsWithNothingInstalled)
{
    Launch();
    ExpectStatus(kNotInstalled);
    ExpectNoBox();
    EXPECT_TRUE(remote::Responds(main));
}

struct Step {
    int button;
    bool box;
    const wchar_t* status;
};

TEST_F(Console, DriverButtonsWalkTheServiceThroughItsStates)
{
    const Step steps[] = {
        {1001, true, kNotInstalled},   // Start: not installed
        {1002, true, kNotInstalled},   // Stop: not installed
        {1003, true, kNotInstalled},   // Uninstall: not installed
        {1000, false, kInstalled},     // Install
        {1000, false, kInstalled},     // Install again: nothing to do
        {1002, true, kInstalled},      // Stop: not running
        {1001, false, kStarted},       // Start
        {1001, false, kStarted},       // Start again: already running
        {1000, false, kStarted},       // Install while running
        {1003, true, kStarted},        // Uninstall while running
        {1002, false, kInstalled},     // Stop
        {1003, false, kNotInstalled},  // Uninstall
    };
    Launch();
    ExpectStatus(kNotInstalled);
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE("step " + std::to_string(++n) + ", button " + std::to_string(step.button));
        if (step.button == 1003 && !step.box) {
            // The stop request is asynchronous; uninstall once it took effect.
            ASSERT_TRUE(standin::WaitForServiceState(kService, SERVICE_STOPPED)) << "the service did not stop";
        }
        Press(step.button, step.box);
        ExpectStatus(step.status);
        if (!step.box) {
            ExpectNoBox();
        }
    }
}

TEST_F(Console, MonitoringShowsTheBatchAndSendsTheOperatorsVerdicts)
{
    Launch();
    InstallAndStart();
    StartMonitoring();
    EXPECT_EQ((std::vector<Request>{Allow(app->Pid()), Register()}), Requests(*client));
    client->ClearLog();

    Queue3();
    HWND dialog = remote::WaitForWindow(app->Pid(), kGreyList);
    ASSERT_NE(nullptr, dialog);
    EXPECT_FALSE(::IsWindowEnabled(main)) << "the main window is the dialog's owner";
    remote::ListView list(app->Handle(), ::GetDlgItem(dialog, 1007));
    ASSERT_EQ(3, list.Count());
    const uint32_t pids[] = {4001, 4002, 4003};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(L"", list.Text(i, 0));
        EXPECT_EQ(std::to_wstring(pids[i]), list.Text(i, 1));
        EXPECT_EQ(ImagePathFor(pids[i]), list.Text(i, 2));
        EXPECT_FALSE(list.Checked(i));
    }
    std::wstring seconds = remote::ItemText(dialog, 1009);
    EXPECT_TRUE(seconds == L"180" || seconds == L"179") << "countdown just started";

    list.SetChecked(1, true);
    EXPECT_TRUE(list.Checked(1));
    // Esc, as the operator presses it: the dialog's loop turns it into IDCANCEL.
    ASSERT_TRUE(remote::AnswerUntilGone(dialog, [dialog] {
        ::PostMessageW(::GetDlgItem(dialog, IDOK), WM_KEYDOWN, VK_ESCAPE, 0x00010001);
    }));

    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(4001), Deny(4002), Allow(4003), Done(), Count()}),
              WaitUntilQuiet(*client));
    EXPECT_TRUE(WaitEnabled(main));

    Press(1005, false);
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !r.empty() && r.back() == StopMonitoring(); });
    ExpectNoBox();
    EXPECT_EQ(0u, client->GetState().openHandles);
    ExpectStatus(kStarted);  // the monitoring buttons never touch the status line
}

TEST_F(Console, MonitoringStopWithoutStartIsQuiet)
{
    Launch();
    InstallAndStart();
    Press(1005, false);
    ExpectNoBox();
    EXPECT_TRUE(Requests(*client).empty());
}

TEST_F(Console, MonitoringStartWithoutDriverShowsTheBox)
{
    Launch();
    Press(1004, true);
    ExpectStatus(kNotInstalled);
}

TEST_F(Console, AboutBoxFromTheSystemMenu)
{
    Launch();
    // Wine keeps menus per process, so the menu's entries cannot be read from
    // here; the command they send can.
    // Any command whose id without its low four bits is 16 opens it.
    for (WPARAM command : {WPARAM(16), WPARAM(0x1F)}) {
        ::PostMessageW(main, WM_SYSCOMMAND, command, 0);
        HWND about = remote::WaitForWindow(app->Pid(), L"About KorvelGUI");
        ASSERT_NE(nullptr, about);
        std::vector<std::wstring> texts = remote::ChildTexts(about);
        EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), L"KorvelGUI, Version 1.0"));
        EXPECT_FALSE(::IsWindowEnabled(main)) << "modal over the main window";
        ::PostMessageW(about, WM_COMMAND, IDOK, 0);
        ASSERT_TRUE(remote::WaitGone(about));
        EXPECT_TRUE(WaitEnabled(main));
    }
}

// Monitoring Stop meets a batch at each point of the worker's round, forced
// with the stand-in's hooks: the worker is held at that point, Stop is
// pressed, and only once Stop has signalled the worker is it let go on.
// The console never hangs, the batch under way is finished, and every
// record gets exactly one verdict, in this run or the next.
class StopOrder;

struct StopOrderCase {
    const char* name;
    std::function<void(StopOrder&)> holdWorker;  // until Stop has signalled it
    std::function<void(StopOrder&)> letGo;
    std::vector<Request> expected;   // from the first count to the stop request
    std::vector<uint32_t> leftOver;  // still held after the stop
};

void PrintTo(const StopOrderCase& c, std::ostream* os)
{
    *os << c.name;
}

class StopOrder : public Console, public ::testing::WithParamInterface<StopOrderCase> {
public:
    HWND WaitForGreyList()
    {
        HWND dialog = remote::WaitForWindow(app->Pid(), kGreyList);
        EXPECT_NE(nullptr, dialog) << "no grey-list dialog";
        return dialog;
    }
    void CloseGreyList(bool denyFirst)
    {
        HWND dialog = WaitForGreyList();
        if (dialog && denyFirst) {
            remote::ListView(app->Handle(), ::GetDlgItem(dialog, 1007)).SetChecked(0, true);
        }
        EXPECT_TRUE(remote::AnswerUntilGone(dialog, [dialog] { ::PostMessageW(dialog, WM_COMMAND, IDOK, 0); }));
    }
    void Queue(const std::vector<uint32_t>& pids) { Console::Queue(pids); }
    // The worker's next request of `code` stays pending until let go.
    void HoldNext(uint32_t code) { client->Pend(code, 1, standin::Client::kHold); }
    void WaitUntilPending()
    {
        ASSERT_TRUE(
            WaitUntil([this] { return client->GetState().pended != 0; }, 10000, "the worker's request to pend", 1));
    }
    // Deinit gives a pending request a grace of seconds; this comes at once.
    void LetGo(uint32_t code) { EXPECT_EQ(1u, client->Release(code)); }
};

const uint32_t kHeld = 7001, kLate = 7002;

TEST_P(StopOrder, StopFinishesTheBatchUnderWayAndLosesNoVerdict)
{
    const StopOrderCase& c = GetParam();
    Launch();
    InstallAndStart();
    StartMonitoring();
    client->ClearLog();

    c.holdWorker(*this);
    ASSERT_FALSE(client->GetState().eventSignalled) << "the worker's event must be clear before Stop";
    remote::Click(main, 1005);
    ASSERT_TRUE(WaitForWorkerSignal(*client)) << "Stop did not signal the worker";
    c.letGo(*this);
    std::vector<Request> requests = WaitForRequests(
        *client, [](const std::vector<Request>& r) { return !r.empty() && r.back() == StopMonitoring(); }, 20000);
    EXPECT_EQ(c.expected, requests);
    ASSERT_TRUE(remote::Responds(main)) << "the main window hangs";
    EXPECT_EQ(nullptr, remote::FindWindowOf(app->Pid(), L"Error"));
    EXPECT_EQ(0u, client->GetState().openHandles);
    EXPECT_EQ(c.leftOver.size(), client->GetState().queued);

    // What the driver still holds is answered by the next run.
    client->ClearLog();
    StartMonitoring();
    for (size_t i = 0; i < c.leftOver.size(); ++i) {
        CloseGreyList(false);
    }
    Press(1005, false);
    requests = WaitForRequests(*client, [](const std::vector<Request>& r) {
        return !r.empty() && r.back() == StopMonitoring();
    });
    for (uint32_t pid : c.leftOver) {
        EXPECT_EQ(1, std::count(requests.begin(), requests.end(), Allow(pid))) << "pid " << pid;
    }
    EXPECT_EQ(0u, client->GetState().queued);
}

INSTANTIATE_TEST_SUITE_P(Console, StopOrder,
                         ::testing::Values(
                             // The batch's signal comes after Stop, while the worker finishes the
                             // batch before it: the worker ends without counting again.
                             StopOrderCase{"StopBeforeTheCount",
                                           [](StopOrder& t) {
                                               t.Queue({kHeld});
                                               t.WaitForGreyList();
                                           },
                                           [](StopOrder& t) {
                                               t.Queue({kLate});
                                               t.CloseGreyList(false);
                                           },
                                           {Count(), Fetch(), Allow(kHeld), Done(), StopMonitoring()},
                                           {kLate}},
                             // Counted, not yet fetched: the batch is still fetched and shown, with
                             // the console's main thread inside Deinit as the dialog opens.
                             StopOrderCase{"StopBetweenCountAndFetch",
                                           [](StopOrder& t) {
                                               t.HoldNext(IOCTL_GET_GRAY_LIST);
                                               t.Queue({kHeld});
                                               t.WaitUntilPending();
                                           },
                                           [](StopOrder& t) {
                                               t.LetGo(IOCTL_GET_GRAY_LIST);
                                               t.CloseGreyList(true);
                                           },
                                           {Count(), Fetch(), Deny(kHeld), Done(), StopMonitoring()},
                                           {}},
                             StopOrderCase{"StopWhileTheCallbackRuns",
                                           [](StopOrder& t) {
                                               t.Queue({kHeld});
                                               t.WaitForGreyList();
                                           },
                                           [](StopOrder& t) { t.CloseGreyList(true); },
                                           {Count(), Fetch(), Deny(kHeld), Done(), StopMonitoring()},
                                           {}},
                             StopOrderCase{"StopBetweenTheLastVerdictAndBatchDone",
                                           [](StopOrder& t) {
                                               t.HoldNext(IOCTL_DISPATCH_DONE);
                                               t.Queue({kHeld});
                                               t.CloseGreyList(false);
                                               t.WaitUntilPending();
                                           },
                                           [](StopOrder& t) { t.LetGo(IOCTL_DISPATCH_DONE); },
                                           {Count(), Fetch(), Allow(kHeld), Done(), StopMonitoring()},
                                           {}}),
                         [](const ::testing::TestParamInfo<StopOrderCase>& info) {
                             return std::string(info.param.name);
                         });

// The whole gate: real programs held by korvelctl, shown by the console, the
// operator denies one, and the denied one never runs while the other does.
TEST_F(Console, OperatorDeniesARealHeldProgram)
{
    Launch();
    InstallAndStart();
    StartMonitoring();

    const std::wstring dir = test_support::ProgramDir();
    const std::wstring exeA = dir + L"standin_held_a.exe", exeB = dir + L"standin_held_b.exe";
    const std::wstring markA = TempMarker(L"a"), markB = TempMarker(L"b");
    test_support::ToolRun hold(L"hold --timeout 60 " + Quoted(exeA) + L" " + Quoted(markA) + L" -- " + Quoted(exeB) +
                               L" " + Quoted(markB));

    HWND dialog = remote::WaitForWindow(app->Pid(), kGreyList, 20000);
    ASSERT_NE(nullptr, dialog) << hold.Finish().output;
    remote::ListView list(app->Handle(), ::GetDlgItem(dialog, 1007));
    ASSERT_TRUE(WaitUntil([&] { return list.Count() >= 2; }, 2000, "two rows"));
    ASSERT_EQ(2, list.Count());
    EXPECT_TRUE(ShowsPath(exeA, list.Text(0, 2)));
    EXPECT_TRUE(ShowsPath(exeB, list.Text(1, 2)));
    const std::wstring pidA = list.Text(0, 1), pidB = list.Text(1, 1);
    list.SetChecked(0, true);
    ASSERT_TRUE(AnswerOk(dialog));

    test_support::RunResult result = hold.Finish(30000);
    EXPECT_EQ(0u, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos,
              result.output.find(standin::Narrow(pidA) + " " + standin::Narrow(exeA) + " denied: terminated"))
        << result.output;
    EXPECT_NE(std::string::npos,
              result.output.find(standin::Narrow(pidB) + " " + standin::Narrow(exeB) + " allowed: resumed"))
        << result.output;
    EXPECT_TRUE(WaitUntil([&] { return Exists(markB); }, 5000, "the allowed program's marker"));
    EXPECT_FALSE(Exists(markA)) << "the denied program never ran";
    ::DeleteFileW(markB.c_str());
}

struct CloseCase {
    const char* name;
    int openDialogs;    // batches shown before the close
    bool batchAtClose;  // a batch arrives with the close
};

void PrintTo(const CloseCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConsoleClosing : public Console, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(ConsoleClosing, EndsPromptlyAndTheDriverGetsTheStopRequest)
{
    const CloseCase& c = GetParam();
    Launch();
    InstallAndStart();
    StartMonitoring();
    if (c.openDialogs) {
        Queue({6001});
        ASSERT_NE(nullptr, remote::WaitForWindow(app->Pid(), kGreyList));
    }
    ::PostMessageW(main, WM_CLOSE, 0, 0);
    if (c.batchAtClose) {
        Queue({6002});
    }
    EXPECT_EQ(0u, app->WaitForExit(5000)) << "ended in time and without a crash";
    std::vector<Request> requests = Requests(FromPid(client->ReadLog(), app->Pid()));
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(StopMonitoring(), requests.back());
    EXPECT_EQ(0u, client->GetState().openHandles);
    if (c.batchAtClose) {
        // A batch after the main window closed is not shown: it is allowed.
        EXPECT_EQ(0, std::count(requests.begin(), requests.end(), Deny(6002)));
    }
}

INSTANTIATE_TEST_SUITE_P(Console, ConsoleClosing,
                         ::testing::Values(CloseCase{"Idle", 0, false}, CloseCase{"WithGreyListOpen", 1, false},
                                           CloseCase{"BatchArrivingDuringShutdown", 0, true}),
                         [](const ::testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });
