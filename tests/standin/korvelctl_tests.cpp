// korvelctl, run as a person would run it, against the loaded driver.
#include "request.h"
#include "support.h"
#include "tool_run.h"

#include <string>

namespace standin_test {
namespace {

using test_support::RunResult;
using test_support::RunTool;

using Korvelctl = StandinTest;

TEST_F(Korvelctl, QueueHoldsTheGivenProcesses)
{
    const RunResult run = RunTool(L"queue 4321 C:\\tools\\a.exe 99 \"C:\\Program Files\\b.exe\"");
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    Gate gate;
    const auto fetched = gate.Fetch(2);
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_TRUE(SameRecord(fetched[0], standin::MakeRecord(4321, L"C:\\tools\\a.exe")));
    EXPECT_TRUE(SameRecord(fetched[1], standin::MakeRecord(99, L"C:\\Program Files\\b.exe")));
}

TEST_F(Korvelctl, StateShowsTheDriversState)
{
    client->Queue(MakeRecords(1, 3));
    Gate gate;
    gate.Send(IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0);
    const RunResult run = RunTool(L"state");
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("queued 3\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("event none\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("stop requests 1\n"), std::string::npos) << run.output;
}

TEST_F(Korvelctl, LogListsRequestsByName)
{
    Gate gate;
    gate.SendPid(IOCTL_DENY_PROCESS, 0x1234);
    client->Refuse(IOCTL_ALLOW_PROCESS, 1);
    gate.SendPid(IOCTL_ALLOW_PROCESS, 7);
    const RunResult run = RunTool(L"log");
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    const size_t deny = run.output.find(" deny ");
    const size_t allow = run.output.find(" allow ");
    ASSERT_NE(deny, std::string::npos) << run.output;
    ASSERT_NE(allow, std::string::npos) << run.output;
    EXPECT_LT(deny, allow);
    EXPECT_NE(run.output.find("0x00001234"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("0xC0000001"), std::string::npos) << run.output;
}

TEST_F(Korvelctl, RefuseTakesACodeByName)
{
    const RunResult run = RunTool(L"refuse done 1");
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    Gate gate;
    EXPECT_EQ(gate.Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0), kRefused);
    EXPECT_EQ(gate.Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0), 0u);
}

TEST_F(Korvelctl, SurplusAndSignalReachTheDriver)
{
    ASSERT_EQ(RunTool(L"surplus 2 100").exitCode, 0u);
    Gate gate;
    auto event = MakeEvent();
    ASSERT_EQ(gate.Register(event.get()), 0u);
    ASSERT_EQ(RunTool(L"signal").exitCode, 0u);
    EXPECT_TRUE(IsSignalled(event.get(), 5000));
    EXPECT_EQ(gate.Count(), 2u);
    DWORD bytes = 0;
    gate.Fetch(2, &bytes);
    EXPECT_EQ(bytes, 100u);
}

TEST_F(Korvelctl, ResetAndClearLogEmptyTheLog)
{
    Gate gate;
    gate.SendPid(IOCTL_ALLOW_PROCESS, 1);
    ASSERT_EQ(RunTool(L"clear-log").exitCode, 0u);
    EXPECT_TRUE(client->ReadLog().empty());
    client->Queue(MakeRecords(1, 1));
    ASSERT_EQ(RunTool(L"reset").exitCode, 0u);
    EXPECT_EQ(client->GetState().queued, 0u);
}

TEST_F(Korvelctl, WaitEndsWithSuccessOnlyWhenTheRequestCame)
{
    RunResult run = RunTool(L"wait allow 200");
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    Gate gate;
    gate.SendPid(IOCTL_ALLOW_PROCESS, 5);
    run = RunTool(L"wait allow 2000");
    EXPECT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find(" allow "), std::string::npos) << run.output;
}

TEST_F(Korvelctl, BadUsageExitsWithTwoAndChangesNothing)
{
    for (const wchar_t* args : {L"",
                                L"bogus",
                                L"queue 1",
                                L"queue x C:\\a.exe",
                                L"refuse nosuch 1",
                                L"surplus 1",
                                L"state extra",
                                L"hold",
                                L"hold --timeout",
                                L"hold --timeout 5",
                                L"hold --timeout x a.exe",
                                L"hold a.exe --",
                                L"hold -- a.exe",
                                L"hold a.exe -- -- b.exe",
                                L"pend count 1",
                                L"pend nosuch 1 hold",
                                L"pend count x 5",
                                L"pend count 1 soon",
                                L"release nosuch",
                                L"release any x"}) {
        const RunResult run = RunTool(args);
        EXPECT_EQ(run.exitCode, 2u) << "args: " << testing::PrintToString(std::wstring(args)) << "\n" << run.output;
        EXPECT_NE(run.output.find("usage:"), std::string::npos) << run.output;
    }
    EXPECT_EQ(client->GetState().queued, 0u);
}

TEST_F(Korvelctl, PendHoldsARequestUntilReleased)
{
    ASSERT_EQ(RunTool(L"pend done every hold").exitCode, 0u);
    Gate gate;
    Request done(gate.get(), IOCTL_DISPATCH_DONE, {}, 0);
    ASSERT_EQ(done.Sent(), static_cast<DWORD>(ERROR_IO_PENDING));
    RunResult run = RunTool(L"state");
    EXPECT_NE(run.output.find("pended 1\n"), std::string::npos) << run.output;
    run = RunTool(L"log");
    EXPECT_NE(run.output.find(" done "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("0x00000103"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" yes\n"), std::string::npos) << run.output;

    run = RunTool(L"release allow");
    EXPECT_NE(run.output.find("released 0\n"), std::string::npos) << run.output;
    run = RunTool(L"release");
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_NE(run.output.find("released 1\n"), std::string::npos) << run.output;
    EXPECT_EQ(done.Finish(), 0u);
}

TEST_F(Korvelctl, PendWithADelayCompletesByItself)
{
    ASSERT_EQ(RunTool(L"pend allow 1 30").exitCode, 0u);
    Gate gate;
    Request allow(gate.get(), IOCTL_ALLOW_PROCESS, Bytes<uint32_t>(9), 0);
    ASSERT_EQ(allow.Sent(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(allow.Finish(), 0u);
}

TEST_F(Korvelctl, ARefusedCommandExitsWithOne)
{
    const RunResult run = RunTool(L"refuse 0x226008 1");
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    EXPECT_NE(run.output.find("refuse"), std::string::npos) << run.output;
}

TEST_F(Korvelctl, HelpDescribesEveryCommand)
{
    const RunResult run = RunTool(L"help");
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    for (const char* synopsis : {"\n  install [NAME [SYS]]\n", "\n  queue PID PATH", "\n  wait CODE", "\n  pend CODE",
                                 "\n  release [CODE", "\n  hold [--timeout S] PROGRAM [ARGS] [-- PROGRAM [ARGS]]...\n"})
        EXPECT_NE(run.output.find(synopsis), std::string::npos) << synopsis << "\n" << run.output;
}

// The same with the driver stopped: usage errors stay usage errors.
class KorvelctlWithoutDriver : public ::testing::Test {
protected:
    void SetUp() override { standin::StopService(kServiceName); }
    void TearDown() override { standin::StartService(kServiceName); }
};

TEST_F(KorvelctlWithoutDriver, TellsBadUsageFromAMissingDriver)
{
    for (const wchar_t* args :
         {L"refuse nosuch 1", L"surplus x 1", L"queue 1 C:\\a.exe 2", L"wait nosuch", L"hold --timeout x a.exe"}) {
        const RunResult run = RunTool(args);
        EXPECT_EQ(run.exitCode, 2u) << run.output;
    }
    const RunResult run = RunTool(L"state");
    EXPECT_EQ(run.exitCode, 1u) << run.output;
    EXPECT_NE(run.output.find("driver loaded"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace standin_test
