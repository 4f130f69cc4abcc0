// Hosts that end or unload the library while monitoring runs, as separate
// processes: the stop request must still reach the driver, and nothing hangs.
#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "child_process.h"
#include "gate_fixture.h"
#include "import_patch.h"
#include "program_dir.h"
#include "temp_files.h"

using namespace gate_test;

namespace {

// monitor_host.exe run with `arguments`, its output where the test's goes.
class Process : public test_support::ChildProcess {
public:
    explicit Process(const std::wstring& arguments)
        : ChildProcess(test_support::Quoted(standin::ProgramDir() + L"monitor_host.exe") + L" " + arguments, L"",
                       Streams::Inherit)
    {
    }
    void Kill() { Terminate(); }
    // The exit code, or STILL_ACTIVE when it did not end in time.
    DWORD WaitForExit(DWORD ms) { return Wait(ms); }
};

class NamedEvent {
public:
    explicit NamedEvent(const std::wstring& tag)
        : m_name(L"korvel-test-" + tag + L"-" + std::to_wstring(::GetCurrentProcessId())),
          m_handle(::CreateEventW(nullptr, TRUE, FALSE, m_name.c_str()))
    {
    }
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;
    const std::wstring& Name() const { return m_name; }
    bool Wait(DWORD ms) { return ::WaitForSingleObject(m_handle.get(), ms) == WAIT_OBJECT_0; }
    void Set() { ::SetEvent(m_handle.get()); }

private:
    std::wstring m_name;
    handles::UniqueKernelHandle m_handle;
};

}  // namespace

class HostTest : public MonitorTest {};

// A host that ends as soon as Init returns, again and again: the worker
// is running by then, so its end cannot take the stop request with it.
TEST_F(HostTest, ExitWhileIdleSendsTheStopRequest)
{
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        NamedEvent ready(L"ready" + std::to_wstring(run));
        Process host(L"exit-idle " + ready.Name());
        ASSERT_TRUE(host.Started());
        ASSERT_TRUE(ready.Wait(10000));
        ASSERT_EQ(0u, host.WaitForExit(10000));
        std::vector<Request> requests = Requests(FromPid(client->ReadLog(), host.Pid()));
        ASSERT_EQ((std::vector<Request>{Allow(host.Pid()), Register(), StopMonitoring()}), requests);
        EXPECT_EQ(0u, client->GetState().openHandles);
        client->ClearLog();
    }
}

// The same with the start of the library's threads held back: Init waits
// until they run, so the host's end still stops a running worker.
TEST_F(HostTest, ExitRightAfterInitWithASlowThreadStartSendsTheStopRequest)
{
    Process host(L"exit-slow-start");
    ASSERT_TRUE(host.Started());
    ASSERT_EQ(0u, host.WaitForExit(20000)) << "7: Init returned before its threads ran";
    EXPECT_EQ((std::vector<Request>{Allow(host.Pid()), Register(), StopMonitoring()}),
              Requests(FromPid(client->ReadLog(), host.Pid())));
    EXPECT_EQ(0u, client->GetState().openHandles);
}

TEST_F(HostTest, ExitInTheMiddleOfABatchSendsTheStopRequest)
{
    NamedEvent ready(L"batch");
    Process host(L"exit-in-batch " + ready.Name());
    ASSERT_TRUE(host.Started());
    WaitForRequests(*client, [](const std::vector<Request>& r) { return OfCode(r, IOCTL_REGISTER_EVENT).size() == 1; });
    Queue({123});
    ASSERT_TRUE(ready.Wait(10000)) << "the batch reached the host's callback";
    EXPECT_EQ(0u, host.WaitForExit(10000));
    std::vector<Request> requests = Requests(FromPid(client->ReadLog(), host.Pid()));
    EXPECT_EQ((std::vector<Request>{Allow(host.Pid()), Register(), Count(), Fetch(), StopMonitoring()}), requests);
}

TEST_F(HostTest, FreeLibraryWhileMonitoringReturnsAndMonitoringGoesOnUntilExit)
{
    NamedEvent ready(L"freed"), quit(L"quit");
    Process host(L"free-library " + ready.Name() + L" " + quit.Name());
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(ready.Wait(10000)) << "FreeLibrary returned";
    Queue({321});
    // The batch's end: the count after batch-done, answered 0.
    WaitUntilQuiet(*client);
    quit.Set();
    EXPECT_EQ(0u, host.WaitForExit(10000)) << "the library stayed loaded while its worker ran";
    std::vector<Request> requests = Requests(FromPid(client->ReadLog(), host.Pid()));
    EXPECT_EQ((std::vector<Request>{Allow(host.Pid()), Register(), Count(), Fetch(), Allow(321), Done(), Count(),
                                    StopMonitoring()}),
              requests);
}

TEST_F(HostTest, FailedMonitorConstructionRefusesTheLoadWithoutACrash)
{
    Process host(L"no-event");
    ASSERT_TRUE(host.Started());
    EXPECT_EQ(0u, host.WaitForExit(10000));
    EXPECT_TRUE(client->ReadLog().empty());
}

// One monitoring process per machine: the driver takes one event, so a second
// monitor would silently take the batches from the first.
TEST_F(HostTest, InitIsRefusedWhileAnotherProcessMonitors)
{
    NamedEvent ready(L"monitoring"), quit(L"quit");
    Process host(L"monitor " + ready.Name() + L" " + quit.Name());
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(ready.Wait(10000));
    client->ClearLog();

    EXPECT_EQ(static_cast<unsigned long>(ERROR_BUSY), Init(&Recorder::Callback));
    EXPECT_EQ(0u, Deinit());
    EXPECT_TRUE(client->ReadLog().empty()) << "this process sent nothing";
    // The first monitor still gets the batches.
    Queue({151});
    WaitUntilQuiet(*client);
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(151), Done(), Count()}),
              Requests(FromPid(client->ReadLog(), host.Pid())));
    EXPECT_TRUE(Recorder::Instance().Batches().empty());

    quit.Set();
    EXPECT_EQ(0u, host.WaitForExit(10000));
    EXPECT_EQ(0u, Init(&Recorder::Callback)) << "free once the other run has ended";
}

struct ClaimCase {
    const char* name;
    std::function<void(standin::Client&)> before;  // this process's run, then whatever it did after
    unsigned long otherInit;                       // another process's Init result
};

void PrintTo(const ClaimCase& c, std::ostream* os)
{
    *os << c.name;
}

class Claim : public HostTest, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(Claim, AnotherProcessSeesTheGateHeldOrFree)
{
    const ClaimCase& c = GetParam();
    c.before(*client);
    DWORD ownPid = ::GetCurrentProcessId();
    std::vector<Request> ownBefore = Requests(FromPid(client->ReadLog(), ownPid));
    Process host(L"init-once");
    ASSERT_TRUE(host.Started());
    EXPECT_EQ(c.otherInit, host.WaitForExit(10000));
    std::vector<Request> hostRequests = Requests(FromPid(client->ReadLog(), host.Pid()));
    if (c.otherInit != 0) {
        EXPECT_TRUE(hostRequests.empty()) << "a refused Init sends nothing";
    } else {
        EXPECT_EQ((std::vector<Request>{Allow(host.Pid()), Register(), StopMonitoring()}), hostRequests);
    }
    EXPECT_EQ(ownBefore, Requests(FromPid(client->ReadLog(), ownPid))) << "this process's run is untouched";
}

INSTANTIATE_TEST_SUITE_P(Monitor, Claim,
                         ::testing::Values(ClaimCase{"Monitoring",
                                                     [](standin::Client&) { ASSERT_EQ(0u, Init(&Recorder::Callback)); },
                                                     ERROR_BUSY},
                                           ClaimCase{"SecondInitHereStillSucceeds",
                                                     [](standin::Client&) {
                                                         ASSERT_EQ(0u, Init(&Recorder::Callback));
                                                         ASSERT_EQ(0u, Init(&Recorder::Callback));
                                                     },
                                                     ERROR_BUSY},
                                           ClaimCase{"StopRefusedDeviceStillOpen",
                                                     [](standin::Client& c) {
                                                         ASSERT_EQ(0u, Init(&Recorder::Callback));
                                                         c.Refuse(IOCTL_STOP_MONITORING, 1);
                                                         ASSERT_NE(0u, Deinit());
                                                     },
                                                     ERROR_BUSY},
                                           ClaimCase{"RegistrationRefusedDeviceStillOpen",
                                                     [](standin::Client& c) {
                                                         c.Refuse(IOCTL_REGISTER_EVENT, 1);
                                                         ASSERT_NE(0u, Init(&Recorder::Callback));
                                                     },
                                                     ERROR_BUSY},
                                           ClaimCase{"Ended",
                                                     [](standin::Client&) {
                                                         ASSERT_EQ(0u, Init(&Recorder::Callback));
                                                         ASSERT_EQ(0u, Deinit());
                                                     },
                                                     0},
                                           ClaimCase{"NeverStarted", [](standin::Client&) {}, 0}),
                         [](const ::testing::TestParamInfo<ClaimCase>& info) { return std::string(info.param.name); });

TEST_F(HostTest, ClaimEndsWithAMonitoringProcessThatDies)
{
    NamedEvent ready(L"dying"), quit(L"never");
    Process host(L"monitor " + ready.Name() + L" " + quit.Name());
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(ready.Wait(10000));
    ASSERT_EQ(static_cast<unsigned long>(ERROR_BUSY), Init(&Recorder::Callback));
    host.Kill();
    EXPECT_EQ(0u, Init(&Recorder::Callback));
}

// Another process made the claim's name first, as any process can; objects
// that SYSTEM or Administrators do not own are no monitor's claim.
struct Squatter {
    const char* name;
    const wchar_t* kind;
    unsigned names;  // how many of the claim's names it made
};

void PrintTo(const Squatter& c, std::ostream* os)
{
    *os << c.name;
}

class SquattedClaim : public HostTest, public ::testing::WithParamInterface<Squatter> {};

TEST_P(SquattedClaim, InitSucceedsAndASecondConsoleIsStillRefused)
{
    const Squatter& c = GetParam();
    NamedEvent ready(L"squatting"), quit(L"unsquat");
    Process squatter(L"squat " + ready.Name() + L" " + quit.Name() + L" " + c.kind + L" " + std::to_wstring(c.names));
    ASSERT_TRUE(squatter.Started());
    ASSERT_TRUE(ready.Wait(10000)) << "the squatter made its objects; exit code " << squatter.WaitForExit(0);

    EXPECT_EQ(0u, Init(&Recorder::Callback));
    Process second(L"init-once");
    ASSERT_TRUE(second.Started());
    EXPECT_EQ(static_cast<DWORD>(ERROR_BUSY), second.WaitForExit(10000));
    EXPECT_TRUE(Requests(FromPid(client->ReadLog(), second.Pid())).empty()) << "the claim refused it: it sent nothing";

    // This run goes on.
    client->ClearLog();
    Queue({161});
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(161), Done(), Count()}), WaitUntilQuiet(*client));
    EXPECT_EQ(0u, Deinit());

    Process after(L"init-once");
    ASSERT_TRUE(after.Started());
    EXPECT_EQ(0u, after.WaitForExit(10000)) << "free once this run has ended, the squatter still there";
    quit.Set();
    EXPECT_EQ(0u, squatter.WaitForExit(10000));
}

INSTANTIATE_TEST_SUITE_P(Monitor, SquattedClaim,
                         ::testing::Values(Squatter{"MutexOwnedByUsers", L"mutex", 1},
                                           Squatter{"EventOwnedByUsers", L"event", 1},
                                           Squatter{"MutexWithDefaultSecurity", L"bare", 1},
                                           Squatter{"MutexNobodyMayOpen", L"closed", 1},
                                           Squatter{"SevenNames", L"mutex", 7}),
                         [](const ::testing::TestParamInfo<Squatter>& info) { return std::string(info.param.name); });

// Every name the claim may take is someone else's: monitoring still starts,
// unclaimed, and what keeps a second monitor out is then the driver alone.
TEST_F(HostTest, EveryClaimNameSquattedStillLetsMonitoringStart)
{
    NamedEvent ready(L"squatting"), quit(L"unsquat");
    Process squatter(L"squat " + ready.Name() + L" " + quit.Name() + L" mutex 8");
    ASSERT_TRUE(squatter.Started());
    ASSERT_TRUE(ready.Wait(10000));

    EXPECT_EQ(0u, Init(&Recorder::Callback));
    Queue({171});
    WaitUntilQuiet(*client);
    EXPECT_EQ(1u, OfCode(Requests(FromPid(client->ReadLog(), ::GetCurrentProcessId())), IOCTL_DISPATCH_DONE).size());
    EXPECT_EQ(0u, Deinit());
    quit.Set();
    EXPECT_EQ(0u, squatter.WaitForExit(10000));
}

// The claim this process makes: owned by Administrators, and only SYSTEM and
// Administrators may open it.
TEST_F(HostTest, TheClaimBelongsToAdministratorsAndOpensToThemAlone)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    handles::UniqueKernelHandle claim(::OpenMutexW(READ_CONTROL, FALSE, L"Global\\korvel-monitor"));
    ASSERT_TRUE(claim);
    PSID owner = nullptr;
    PACL dacl = nullptr;
    handles::UniqueLocal descriptor;
    ASSERT_EQ(0u,
              ::GetSecurityInfo(claim.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, descriptor.put()));
    ASSERT_NE(nullptr, owner);
    EXPECT_TRUE(::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    ASSERT_NE(nullptr, dacl);
    ASSERT_EQ(2u, dacl->AceCount);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        ASSERT_TRUE(::GetAce(dacl, i, &ace));
        ASSERT_EQ(ACCESS_ALLOWED_ACE_TYPE, static_cast<ACE_HEADER*>(ace)->AceType);
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
        EXPECT_TRUE(::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid));
    }
    EXPECT_EQ(0u, Deinit());
}

// Without an administrator's token the system refuses a claim owned by
// Administrators (ERROR_INVALID_OWNER); Wine lets any process make one, so
// the refusal is given through ostrel's import. Init fails with it and sends
// nothing.
namespace {
HANDLE WINAPI RefuseOwner(LPSECURITY_ATTRIBUTES, LPCWSTR, DWORD, DWORD)
{
    ::SetLastError(ERROR_INVALID_OWNER);
    return nullptr;
}
}  // namespace

TEST_F(HostTest, AClaimTheSystemRefusesFailsInitBeforeAnythingIsSent)
{
    {
        test_support::ImportPatch patch(::GetModuleHandleW(L"ostrel.dll"), "kernel32.dll", "CreateMutexExW",
                                        reinterpret_cast<const void*>(&RefuseOwner));
        EXPECT_EQ(static_cast<unsigned long>(ERROR_INVALID_OWNER), Init(&Recorder::Callback));
        EXPECT_TRUE(client->ReadLog().empty()) << "nothing was sent";
        EXPECT_EQ(0u, client->GetState().openHandles) << "the device was not opened";
        EXPECT_EQ(0u, Deinit());
    }
    EXPECT_EQ(0u, Init(&Recorder::Callback)) << "the claim works again";
}
