// The gate is never silently off: a second console cannot take it from the
// first, and monitoring recovers after the driver was stopped under it.
#include "console_fixture.h"

#include <algorithm>
#include <string>

using namespace console_test;
using namespace gate;

namespace {

bool ServiceStopped()
{
    SERVICE_STATUS status{};
    SC_HANDLE scm = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = scm ? ::OpenServiceW(scm, kService, SERVICE_QUERY_STATUS) : nullptr;
    const bool stopped = service && ::QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
    if (service)
        ::CloseServiceHandle(service);
    if (scm)
        ::CloseServiceHandle(scm);
    return stopped;
}

bool AnyDone(const std::vector<Request>& r) { return !OfCode(r, IOCTL_DISPATCH_DONE).empty(); }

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

struct GoneCase {
    const char* name;
    bool driverBackBeforeMonitoringStop;
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class DriverStoppedUnderTheMonitor : public Gate, public ::testing::WithParamInterface<GoneCase> {
protected:
    void DriverStop()
    {
        client.reset();  // the control device goes with the driver
        Press(1002, false);
        for (int i = 0; i < 200 && !ServiceStopped(); ++i)
            ::Sleep(50);
        ASSERT_TRUE(ServiceStopped());
        ExpectStatus(kInstalled);
    }
    void DriverStart()
    {
        Press(1001, false);
        ExpectStatus(kStarted);
        client.reset(new standin::Client());
        WatchIdle(*client);
    }
};

// Driver Stop under a running monitor; Monitoring Stop; Monitoring Start
// works again, and batches are shown again, without restarting the console.
TEST_P(DriverStoppedUnderTheMonitor, MonitoringStopThenStartRecovers)
{
    const GoneCase& c = GetParam();
    Launch();
    InstallAndStart();
    StartMonitoring();
    ExpectShownAndAnswered(9201);

    DriverStop();
    if (c.driverBackBeforeMonitoringStop) {
        DriverStart();
        // Held while nobody monitors it: shown once monitoring runs again.
        Queue({9202});
        EXPECT_FALSE(client->GetState().eventRegistered) << "the restarted driver has nobody to wake";
        EXPECT_EQ(nullptr, remote::FindWindowOf(app->Pid(), kGreyList));
        Press(1005, false);
        ExpectNoBox();
    } else {
        Press(1005, false);
        ExpectNoBox();
        DriverStart();
    }
    client->ClearLog();
    Press(1004, false);
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !OfCode(r, IOCTL_REGISTER_EVENT).empty(); });
    ExpectNoBox();
    if (c.driverBackBeforeMonitoringStop) {
        AnswerPrompt(app->Pid());
        const std::vector<Request> requests = WaitForRequests(*client, &AnyDone, 10000);
        EXPECT_EQ(1, std::count(requests.begin(), requests.end(), Allow(9202)));
    }
    ExpectShownAndAnswered(9203);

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

INSTANTIATE_TEST_SUITE_P(Console, DriverStoppedUnderTheMonitor,
                         ::testing::Values(GoneCase{"DriverStartedAfterMonitoringStop", false},
                                           GoneCase{"DriverStartedBeforeMonitoringStop", true}),
                         [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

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
    for (int i = 0; i < 250 && list.Count() < 2; ++i)
        ::Sleep(20);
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
    for (int i = 0; i < 250 && list.Checked(1); ++i)
        ::Sleep(20);
    ASSERT_FALSE(list.Checked(1)) << "the prompt handled nothing";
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
