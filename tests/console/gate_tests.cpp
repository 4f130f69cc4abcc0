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
