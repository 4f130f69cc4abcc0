// The driver stopped under a running monitor, as Windows unloads a driver:
// only once no handle of its devices is open, refusing new opens meanwhile
// (the stand-in keeps that rule and notes the open handles when its unload
// begins and ends). The monitor asks the service manager for the driver's
// state, lets go of its device on a stop, and comes back by itself once the
// driver runs again. Windows sends no service notices for a driver, and the
// library asks for none; what the service manager cannot be made to answer
// on demand is answered at the library's imports (ServiceQuestions).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "counted_calls.h"
#include "gate_fixture.h"
#include "import_patch.h"
#include "service_questions.h"
#include "standin_control.h"
#include "wait.h"

using namespace gate_test;

namespace {

using test_support::WaitUntil;

HMODULE Library()
{
    return ::GetModuleHandleW(L"ostrel.dll");
}

// The requests the library sent and what each came to, recorded at its import.
class SentRequests {
public:
    struct Sent {
        DWORD code;
        DWORD input;
        bool succeeded;
    };
    SentRequests() : m_patch(Library(), "kernel32.dll", "DeviceIoControl", reinterpret_cast<const void*>(&Fake))
    {
        s_real = m_patch.Original<decltype(&::DeviceIoControl)>();
        s_active = this;
    }
    ~SentRequests() { s_active = nullptr; }
    std::vector<Sent> Taken()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

private:
    static BOOL WINAPI Fake(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                            LPDWORD bytes, LPOVERLAPPED overlapped)
    {
        const DWORD input = in != nullptr && inSize >= sizeof(DWORD) ? *static_cast<const DWORD*>(in) : 0;
        const BOOL result = s_real(device, code, in, inSize, out, outSize, bytes, overlapped);
        const DWORD error = ::GetLastError();
        if (SentRequests* active = s_active) {
            std::lock_guard<std::mutex> lock(active->m_mutex);
            active->m_sent.push_back({code, input, result != FALSE || error == ERROR_IO_PENDING});
        }
        ::SetLastError(error);
        return result;
    }

    static inline decltype(&::DeviceIoControl) s_real = nullptr;
    static inline std::atomic<SentRequests*> s_active{nullptr};
    std::mutex m_mutex;
    std::vector<Sent> m_sent;
    test_support::ImportPatch m_patch;
};

// A callback that holds its batch (an open prompt) until released.
class HeldPrompt {
public:
    HeldPrompt()
    {
        Recorder::Instance().SetAction([this](_CHECK_LIST_ENTRY**, unsigned long) {
            m_entered.Set();
            m_release.Wait(30000);
        });
    }
    ~HeldPrompt()
    {
        m_release.Set();
        Recorder::Instance().SetAction(nullptr);
    }
    bool WaitEntered() { return m_entered.Wait(5000); }
    void Answer() { m_release.Set(); }

private:
    TestEvent m_entered;
    TestEvent m_release;
};

std::vector<Request> HostRegistration()
{
    return {Allow(::GetCurrentProcessId()), Register()};
}

// The run's claim on the gate, as another console would find it.
bool ClaimHeld()
{
    handles::UniqueKernelHandle claim(::OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\korvel-monitor"));
    return claim.is_valid();
}

using test_support::ServiceQuestions;

}  // namespace

class DriverStop : public MonitorTest {
protected:
    void SetUp() override
    {
        MonitorTest::SetUp();
        standin::ClearUnloadNote(kStandInService);
    }
    void TearDown() override
    {
        MonitorTest::TearDown();
        standin::ClearUnloadNote(kStandInService);
    }
    void StartDriver()
    {
        standin::StartService(kStandInService);
        client.reset(new standin::Client());
        WatchIdle(*client);
    }
    // Monitoring is back with no Init: the new device got the host's allow
    // and the registration, and the next batch is shown.
    void ExpectMonitoringBack(uint32_t pid)
    {
        std::vector<Request> requests = WaitForRequests(*client, [](const std::vector<Request>& r) {
            return !OfCode(r, IOCTL_GET_DISPATCH_COUNT).empty();
        });
        ASSERT_GE(requests.size(), 3u);
        EXPECT_EQ(HostRegistration(), std::vector<Request>(requests.begin(), requests.begin() + 2));
        EXPECT_TRUE(client->GetState().eventRegistered);
        client->ClearLog();
        Recorder::Instance().Clear();
        Queue({pid});
        ASSERT_TRUE(Recorder::Instance().WaitForBatches(1));
        EXPECT_EQ(std::vector<uint32_t>{pid}, Recorder::Instance().Batches()[0].pids);
    }
};

// Who stops the driver, and whether a prompt is open meanwhile.
enum class StoppedBy { Console, ServiceManager };

struct StopCase {
    const char* name;
    StoppedBy by;
    bool promptOpen;
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class StopUnderMonitor : public DriverStop, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopUnderMonitor, UnloadsWithNoHandleOpenAndMonitoringComesBack)
{
    const StopCase& c = GetParam();
    std::unique_ptr<HeldPrompt> prompt;
    if (c.promptOpen)
        prompt.reset(new HeldPrompt);
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    if (prompt) {
        Queue({150});
        ASSERT_TRUE(prompt->WaitEntered());
    }
    SentRequests sent;
    client.reset();  // the test's own handle would keep the driver loaded too

    // The prompt is answered a while after the stop was asked for.
    std::thread answer;
    if (prompt) {
        answer = std::thread([&prompt] {
            ::Sleep(300);
            prompt->Answer();
        });
    }
    if (c.by == StoppedBy::Console) {
        EXPECT_EQ(0u, Stop()) << "Stop returns once the driver has unloaded";
        EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), standin::ServiceState(kStandInService));
    } else {
        standin::StopService(kStandInService);
    }
    if (answer.joinable())
        answer.join();

    const std::optional<standin::UnloadNote> note = standin::ReadUnloadNote(kStandInService);
    ASSERT_TRUE(note.has_value()) << "the driver unloaded";
    EXPECT_EQ(0u, note->openAtEnd) << "no handle open when it unloaded";
    // The console's Stop lets go before the stop. A stop through the service
    // manager finds the monitor's handle open, or not if the monitor was
    // quicker: nothing else was open either way.
    if (c.by == StoppedBy::Console) {
        EXPECT_EQ(0u, note->openAtStart);
    } else {
        EXPECT_LE(note->openAtStart, 1u);
    }
    EXPECT_TRUE(ClaimHeld()) << "the run keeps its claim while the driver is away";

    const std::vector<SentRequests::Sent> requests = sent.Taken();
    if (prompt) {
        // The batch's verdict reached the driver before it went: none lost.
        ASSERT_GE(requests.size(), 3u);
        EXPECT_EQ(static_cast<DWORD>(IOCTL_ALLOW_PROCESS), requests[0].code);
        EXPECT_EQ(150u, requests[0].input);
        EXPECT_TRUE(requests[0].succeeded);
        EXPECT_EQ(static_cast<DWORD>(IOCTL_DISPATCH_DONE), requests[1].code);
        EXPECT_TRUE(requests[1].succeeded);
    }
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(static_cast<DWORD>(IOCTL_STOP_MONITORING), requests.back().code) << "the stop request, then the close";

    prompt.reset();
    if (c.by == StoppedBy::Console) {
        EXPECT_EQ(0u, Start());
        client.reset(new standin::Client());
        WatchIdle(*client);
    } else {
        StartDriver();
    }
    ExpectMonitoringBack(151);
    EXPECT_EQ(0u, Deinit());
    EXPECT_FALSE(ClaimHeld()) << "the claim ends with the run";
}

INSTANTIATE_TEST_SUITE_P(Monitor, StopUnderMonitor,
                         ::testing::Values(StopCase{"Console", StoppedBy::Console, false},
                                           StopCase{"ConsoleWithPromptOpen", StoppedBy::Console, true},
                                           StopCase{"ServiceManager", StoppedBy::ServiceManager, false},
                                           StopCase{"ServiceManagerWithPromptOpen", StoppedBy::ServiceManager, true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// Windows sends no service notices for a driver: the library asks for none.
// (The patch of an import that is there is made, so the check can fail.)
TEST(ServiceNotices, TheLibraryImportsNone)
{
    auto patchable = [](const char* function) {
        try {
            test_support::ImportPatch patch(Library(), "advapi32.dll", function,
                                            reinterpret_cast<const void*>(&Library));
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    };
    EXPECT_TRUE(patchable("QueryServiceStatus"));
    EXPECT_FALSE(patchable("NotifyServiceStatusChangeW"));
    EXPECT_FALSE(patchable("NotifyServiceStatusChangeA"));
}

// An idle monitor, the driver there or away, sends nothing and looks at
// nothing; its only traffic is the service manager's question, at most two
// a second, each with a service handle of its own that is closed before the
// next.
TEST_F(DriverStop, AnIdleMonitorOnlyAsksTheServiceManager)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    test_support::CountedCalls counted(Library());
    ServiceQuestions questions(Library());
    auto idleFor = [](const char* where) {
        test_support::CountedCalls::Reset();
        ServiceQuestions::Reset();
        const DWORD start = ::GetTickCount();
        ::Sleep(1500);
        const unsigned asked = ServiceQuestions::Asked();
        const DWORD elapsed = ::GetTickCount() - start;
        EXPECT_EQ(0u, test_support::CountedCalls::Ioctls()) << where;
        EXPECT_EQ(0u, test_support::CountedCalls::Looks()) << where;
        EXPECT_EQ(0u, test_support::CountedCalls::Opens()) << where;
        EXPECT_LE(asked, elapsed / 500 + 1) << where << ": at most one question each 500 ms";
        EXPECT_TRUE(WaitUntil([] { return ServiceQuestions::Asked() >= 2; }, 5000, "questions still asked", 10))
            << where;
        EXPECT_EQ(0u, ServiceQuestions::OpenedWhileOneWasOpen()) << where << ": no service handle kept";
    };
    idleFor("driver there");

    client.reset();
    standin::StopService(kStandInService);
    idleFor("driver away");

    StartDriver();
    ExpectMonitoringBack(152);
    EXPECT_EQ(0u, Deinit());
}

// What the service manager answers while the driver really runs, and what
// the monitor must make of it: let go of its device (the stop request, then
// the close; the claim kept; nothing unloaded), and take it again on the
// next true answer, RUNNING.
struct AnswerCase {
    const char* name;
    void (*answer)();
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class AnswerLetsGo : public DriverStop, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerLetsGo, AndTheNextRunningAnswerBringsMonitoringBack)
{
    ServiceQuestions questions(Library());
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    EXPECT_EQ(1u, client->GetState().openHandles);
    client->ClearLog();

    GetParam().answer();
    ASSERT_TRUE(WaitUntil([this] { return client->GetState().openHandles == 0; }, 5000, "the monitor to let go", 10));
    EXPECT_EQ(std::vector<Request>{StopMonitoring()}, Requests(*client));
    EXPECT_EQ(1u, client->GetState().stopCount);
    EXPECT_TRUE(ClaimHeld());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), standin::ServiceState(kStandInService)) << "nothing stopped";
    EXPECT_FALSE(standin::ReadUnloadNote(kStandInService).has_value()) << "nothing unloaded";

    // Held meanwhile, shown once the driver is said to run again.
    Queue({153});
    ::Sleep(700);
    EXPECT_TRUE(Recorder::Instance().Batches().empty());
    ServiceQuestions::AnswerTruly();
    ASSERT_TRUE(Recorder::Instance().WaitForBatches(1));
    EXPECT_EQ(std::vector<uint32_t>{153}, Recorder::Instance().Batches()[0].pids);
    EXPECT_EQ(0u, Deinit());
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, AnswerLetsGo,
    ::testing::Values(AnswerCase{"StopPending", [] { ServiceQuestions::AnswerState(SERVICE_STOP_PENDING); }},
                      AnswerCase{"Stopped", [] { ServiceQuestions::AnswerState(SERVICE_STOPPED); }},
                      AnswerCase{"NotInstalled", [] { ServiceQuestions::RefuseOpen(ERROR_SERVICE_DOES_NOT_EXIST); }},
                      AnswerCase{"MarkedForDeletion",
                                 [] { ServiceQuestions::RefuseOpen(ERROR_SERVICE_MARKED_FOR_DELETE); }}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// Answers that say nothing of a stop: a question that cannot be answered
// (the query refused), and a service of that name not installed since the
// run began (the driver loaded under a name of its own, as korvelctl may
// install it). The monitor keeps its device and its batches.
struct SilentCase {
    const char* name;
    bool fromInit;  // answered so from before Init
    void (*answer)();
};

void PrintTo(const SilentCase& c, std::ostream* os)
{
    *os << c.name;
}

class SilentAnswer : public DriverStop, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentAnswer, ChangesNothing)
{
    const SilentCase& c = GetParam();
    ServiceQuestions questions(Library());
    if (c.fromInit)
        c.answer();
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    c.answer();
    ServiceQuestions::Reset();
    ASSERT_TRUE(WaitUntil([] { return ServiceQuestions::Asked() >= 3; }, 5000, "questions asked", 10));
    EXPECT_EQ(1u, client->GetState().openHandles);
    Queue({158});
    ASSERT_TRUE(Recorder::Instance().WaitForBatches(1));
    EXPECT_EQ(std::vector<uint32_t>{158}, Recorder::Instance().Batches()[0].pids);
    EXPECT_EQ(0u, Deinit());
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, SilentAnswer,
    ::testing::Values(SilentCase{"QueryRefused", false, [] { ServiceQuestions::FailQuery(ERROR_ACCESS_DENIED); }},
                      SilentCase{"NeverInstalled", true,
                                 [] { ServiceQuestions::RefuseOpen(ERROR_SERVICE_DOES_NOT_EXIST); }}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return std::string(info.param.name); });

// An answer RUNNING to a question asked before the stop arrives after the
// device was let go: it is stale (the driver may still be unloading), and no
// open is tried on it. Only a RUNNING asked afterwards brings the device back.
TEST_F(DriverStop, AStaleRunningAnswerOpensNothing)
{
    ServiceQuestions questions(Library());
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    ServiceQuestions::HoldNext();
    ASSERT_TRUE(ServiceQuestions::WaitHeld(5000)) << "a question held with its answer, RUNNING";
    client.reset();
    EXPECT_EQ(0u, Stop());
    ASSERT_EQ(static_cast<DWORD>(SERVICE_STOPPED), standin::ServiceState(kStandInService));

    test_support::CountedCalls counted(Library());
    ServiceQuestions::Reset();
    ServiceQuestions::Release();
    ASSERT_TRUE(
        WaitUntil([] { return ServiceQuestions::Asked() >= 2; }, 5000, "fresh answers after the stale one", 10));
    EXPECT_EQ(0u, test_support::CountedCalls::Opens()) << "no open tried on the stale answer";

    StartDriver();
    ExpectMonitoringBack(159);
    EXPECT_EQ(0u, Deinit());
}

// RUNNING answered while the driver's unload is still pending: the open
// fails with 2. That is no error: one open is tried per answer, and the next
// true RUNNING brings monitoring back. Init meanwhile reports the 2.
TEST_F(DriverStop, AnOpenThatFailsWith2WaitsForTheNextAnswer)
{
    ServiceQuestions questions(Library());
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client.reset();
    EXPECT_EQ(0u, Stop());

    test_support::CountedCalls counted(Library());
    ServiceQuestions::AnswerState(SERVICE_RUNNING);
    ServiceQuestions::Reset();
    ASSERT_TRUE(WaitUntil([] { return test_support::CountedCalls::Opens() >= 2; }, 5000, "opens tried", 10));
    ::Sleep(1000);
    const unsigned opens = test_support::CountedCalls::Opens();
    const unsigned asked = ServiceQuestions::Asked();
    EXPECT_LE(opens, asked + 1) << "one open an answer";
    EXPECT_EQ(0u, test_support::CountedCalls::Ioctls());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), Init(&Recorder::Callback));

    ServiceQuestions::AnswerTruly();
    StartDriver();
    ExpectMonitoringBack(160);
    EXPECT_EQ(0u, Deinit());
}

// The console's own Stop and Start: Stop lets go first, so the driver
// unloads with no handle open; Start opens the device again at once, with
// no Init and without waiting for the next answer (held here for as long).
TEST_F(DriverStop, TheConsolesStartReopensAtOnce)
{
    ServiceQuestions questions(Library());
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client.reset();
    EXPECT_EQ(0u, Stop());
    const std::optional<standin::UnloadNote> note = standin::ReadUnloadNote(kStandInService);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(0u, note->openAtStart);
    EXPECT_EQ(0u, note->openAtEnd);

    ServiceQuestions::HoldNext();
    ASSERT_TRUE(ServiceQuestions::WaitHeld(5000));
    EXPECT_EQ(0u, Start());
    client.reset(new standin::Client());
    EXPECT_TRUE(WaitUntil([this] { return client->GetState().eventRegistered; }, 5000, "the run registered again", 10));
    ServiceQuestions::Release();
    WatchIdle(*client);
    ExpectMonitoringBack(154);
    EXPECT_EQ(0u, Deinit());
}

// A driver that cannot be stopped (no unload routine): the service manager
// refuses the stop with 1052, made here at the library's import. Stop fails,
// and the monitor, which let go for it, comes back on the next answer.
TEST_F(DriverStop, AStopTheDriverRefusesLeavesMonitoringOn)
{
    struct Refused {
        static BOOL WINAPI Fake(SC_HANDLE, DWORD, LPSERVICE_STATUS)
        {
            ::SetLastError(ERROR_INVALID_SERVICE_CONTROL);
            return FALSE;
        }
    };
    test_support::ImportPatch refused(Library(), "advapi32.dll", "ControlService",
                                      reinterpret_cast<const void*>(&Refused::Fake));
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    EXPECT_NE(0u, Stop());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), standin::ServiceState(kStandInService));
    EXPECT_TRUE(WaitUntil([this] { return client->GetState().eventRegistered; }, 5000, "the run registered again", 10));
    EXPECT_EQ(1u, client->GetState().openHandles);
    client->ClearLog();
    Queue({161});
    ASSERT_TRUE(Recorder::Instance().WaitForBatches(1));
    EXPECT_EQ(std::vector<uint32_t>{161}, Recorder::Instance().Batches()[0].pids);
    EXPECT_EQ(0u, Deinit());
}

// Another handle keeps the driver loaded: Stop gives up after its time and
// fails, the service stays STOP_PENDING, and the monitor's handle is closed.
// Once that handle closes the driver unloads, and the next start brings
// monitoring back.
TEST_F(DriverStop, AStopThatTimesOutFailsAndEndsCleanly)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_NOT_FOUND), Stop()) << "not stopped within its time";
    EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), standin::ServiceState(kStandInService));
    EXPECT_EQ(0u, client->GetState().openHandles) << "the monitor let go";
    unsigned long status = 0;
    EXPECT_EQ(0u, GetStatus(&status));
    EXPECT_EQ(1u, status) << "a pending stop reads as installed";

    client.reset();
    ASSERT_TRUE(standin::WaitForServiceState(kStandInService, SERVICE_STOPPED));
    const std::optional<standin::UnloadNote> note = standin::ReadUnloadNote(kStandInService);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(1u, note->openAtStart) << "the test's own handle";
    EXPECT_EQ(0u, note->openAtEnd);
    StartDriver();
    ExpectMonitoringBack(155);
    EXPECT_EQ(0u, Deinit());
}

// The service deleted and stopped under a running monitor, through the real
// service manager: the monitor lets go, holds no handle of the service (the
// entry goes), and comes back once a service of that name runs again.
TEST_F(DriverStop, AServiceDeletedUnderTheMonitorComesBackWhenMadeAgain)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client.reset();
    {
        handles::UniqueService scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        handles::UniqueService service(
            ::OpenServiceW(scm.get(), kStandInService, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
        ASSERT_TRUE(service);
        ASSERT_TRUE(::DeleteService(service.get()));
        SERVICE_STATUS status{};
        ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
        ASSERT_TRUE(WaitUntil(
            [&service] {
                SERVICE_STATUS now{};
                return !::QueryServiceStatus(service.get(), &now) || now.dwCurrentState == SERVICE_STOPPED;
            },
            15000, "the driver to stop", 10));
    }
    EXPECT_TRUE(WaitUntil([] { return !standin::ServiceExists(kStandInService); }, 5000,
                          "the entry to go: no handle of the library keeps it", 10));
    const std::optional<standin::UnloadNote> note = standin::ReadUnloadNote(kStandInService);
    if (note) {
        EXPECT_EQ(0u, note->openAtEnd);
    }
    EXPECT_TRUE(ClaimHeld());

    standin::InstallService(kStandInService, standin::DriverPathBesideProgram());
    StartDriver();
    ExpectMonitoringBack(156);
    EXPECT_EQ(0u, Deinit());
}
