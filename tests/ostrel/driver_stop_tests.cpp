// The driver stopped under a running monitor, as Windows unloads a driver:
// only once no handle of its devices is open (the stand-in keeps that rule
// and notes the open handles when its unload begins and ends). The monitor
// learns of the stop from the service manager, lets go of its device, and
// comes back by itself once the driver runs again.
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
#include "wait.h"

using namespace gate_test;

namespace {

using test_support::WaitUntil;

HMODULE Library() { return ::GetModuleHandleW(L"ostrel.dll"); }

// The requests the library sent and what each came to, recorded at its import.
class SentRequests {
public:
    struct Sent {
        DWORD code;
        DWORD input;
        bool succeeded;
    };
    SentRequests()
        : m_patch(Library(), "kernel32.dll", "DeviceIoControl", reinterpret_cast<const void*>(&Fake))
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

std::vector<Request> HostRegistration() { return {Allow(::GetCurrentProcessId()), Register()}; }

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
        if (standin::ServiceState(kStandInService) != SERVICE_RUNNING) {
            client.reset();
            Deinit();
            if (!standin::ServiceExists(kStandInService))
                standin::InstallService(kStandInService, standin::DriverPathBesideProgram());
            standin::WaitForServiceState(kStandInService, SERVICE_STOPPED);
            standin::StartService(kStandInService);
            client.reset(new standin::Client());
        }
        MonitorTest::TearDown();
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
        std::vector<Request> requests =
            WaitForRequests(*client, [](const std::vector<Request>& r) { return !OfCode(r, IOCTL_GET_DISPATCH_COUNT).empty(); });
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

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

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
    // The console's Stop lets go before the stop; the service manager's comes first.
    EXPECT_EQ(c.by == StoppedBy::Console ? 0u : 1u, note->openAtStart);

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
    StartDriver();
    ExpectMonitoringBack(151);
    EXPECT_EQ(0u, Deinit());
}

INSTANTIATE_TEST_SUITE_P(Monitor, StopUnderMonitor,
                         ::testing::Values(StopCase{"Console", StoppedBy::Console, false},
                                           StopCase{"ConsoleWithPromptOpen", StoppedBy::Console, true},
                                           StopCase{"ServiceManager", StoppedBy::ServiceManager, false},
                                           StopCase{"ServiceManagerWithPromptOpen", StoppedBy::ServiceManager, true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// An idle monitor, the driver there or away, sends nothing and looks at
// nothing: it wakes only on the driver's event or a notice.
TEST_F(DriverStop, AnIdleMonitorMakesNoCallThereOrAway)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    test_support::CountedCalls counted(Library());
    ::Sleep(1500);
    EXPECT_EQ(0u, test_support::CountedCalls::Ioctls());
    EXPECT_EQ(0u, test_support::CountedCalls::Looks());
    EXPECT_EQ(0u, test_support::CountedCalls::Opens());

    client.reset();
    standin::StopService(kStandInService);
    test_support::CountedCalls::Reset();
    ::Sleep(1500);
    EXPECT_EQ(0u, test_support::CountedCalls::Ioctls()) << "no request while the device is away";
    EXPECT_EQ(0u, test_support::CountedCalls::Looks());
    EXPECT_EQ(0u, test_support::CountedCalls::Opens()) << "no open tried before the driver runs";

    StartDriver();
    ExpectMonitoringBack(152);
    EXPECT_EQ(0u, Deinit());
}

// Notices made at the library's import: the watch's arm is taken, never
// passed on, and the test delivers what the service manager would.
class FakeNotices {
public:
    FakeNotices()
        : m_patch(Library(), "advapi32.dll", "NotifyServiceStatusChangeW", reinterpret_cast<const void*>(&Fake))
    {
        s_active = this;
    }
    ~FakeNotices() { s_active = nullptr; }
    ::testing::AssertionResult WaitArmed(unsigned times) const
    {
        return WaitUntil([this, times] { return m_arms.load() >= times; }, 5000,
                         std::to_string(times) + " arms of the notice", 10);
    }
    unsigned Arms() const { return m_arms; }
    // Queues the notice on the thread that armed it, as the system does.
    // `triggered` 0: the notice of `state` itself.
    void Deliver(DWORD state, DWORD triggered = 0)
    {
        SERVICE_NOTIFYW* notify = m_notify;
        notify->dwNotificationStatus = ERROR_SUCCESS;
        notify->ServiceStatus = SERVICE_STATUS_PROCESS();
        notify->ServiceStatus.dwServiceType = SERVICE_KERNEL_DRIVER;
        notify->ServiceStatus.dwCurrentState = state;
        notify->dwNotificationTriggered = triggered != 0              ? triggered
                                          : state == SERVICE_RUNNING ? SERVICE_NOTIFY_RUNNING
                                          : state == SERVICE_STOPPED ? SERVICE_NOTIFY_STOPPED
                                                                     : SERVICE_NOTIFY_STOP_PENDING;
        notify->pszServiceNames = nullptr;
        ASSERT_NE(0u, ::QueueUserAPC(reinterpret_cast<PAPCFUNC>(reinterpret_cast<void*>(notify->pfnNotifyCallback)), m_thread.get(),
                                     reinterpret_cast<ULONG_PTR>(notify)));
    }

private:
    static DWORD WINAPI Fake(SC_HANDLE, DWORD, PSERVICE_NOTIFYW notify)
    {
        FakeNotices* self = s_active;
        HANDLE thread = nullptr;
        ::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &thread, 0, FALSE,
                          DUPLICATE_SAME_ACCESS);
        self->m_thread.reset(thread);
        self->m_notify = notify;
        ++self->m_arms;
        return ERROR_SUCCESS;
    }

    static inline std::atomic<FakeNotices*> s_active{nullptr};
    handles::UniqueKernelHandle m_thread;
    std::atomic<SERVICE_NOTIFYW*> m_notify{nullptr};
    std::atomic<unsigned> m_arms{0};
    test_support::ImportPatch m_patch;
};

// A STOP_PENDING notice while the driver keeps running: the monitor lets go
// of its device (stop request, close), and nothing is unloaded. The next
// RUNNING notice brings it back.
TEST_F(DriverStop, AStopPendingNoticeClosesTheHandleAndUnloadsNothing)
{
    FakeNotices notices;
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    ASSERT_TRUE(notices.WaitArmed(1));
    notices.Deliver(SERVICE_RUNNING);
    ASSERT_TRUE(notices.WaitArmed(2)) << "armed again after each notice";
    EXPECT_EQ(1u, client->GetState().openHandles);
    client->ClearLog();

    notices.Deliver(SERVICE_STOP_PENDING);
    ASSERT_TRUE(WaitUntil([this] { return client->GetState().openHandles == 0; }, 5000, "the monitor to let go", 10));
    EXPECT_EQ(std::vector<Request>{StopMonitoring()}, Requests(*client));
    EXPECT_EQ(1u, client->GetState().stopCount);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), standin::ServiceState(kStandInService)) << "nothing stopped";
    EXPECT_FALSE(standin::ReadUnloadNote(kStandInService).has_value()) << "nothing unloaded";

    // Held meanwhile, shown once the driver is said to run again.
    Queue({153});
    ::Sleep(200);
    EXPECT_TRUE(Recorder::Instance().Batches().empty());
    ASSERT_TRUE(notices.WaitArmed(3));
    notices.Deliver(SERVICE_RUNNING);
    ASSERT_TRUE(Recorder::Instance().WaitForBatches(1));
    EXPECT_EQ(std::vector<uint32_t>{153}, Recorder::Instance().Batches()[0].pids);
    EXPECT_EQ(0u, Deinit());
}

// A notice that never comes: the console's Stop lets go of the device
// itself, the run ends cleanly, and the next Init brings monitoring back.
TEST_F(DriverStop, NoNoticeEverComesAndStopStillUnloads)
{
    FakeNotices notices;
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    ASSERT_TRUE(notices.WaitArmed(1));
    client.reset();
    EXPECT_EQ(0u, Stop());
    const std::optional<standin::UnloadNote> note = standin::ReadUnloadNote(kStandInService);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(0u, note->openAtStart);
    EXPECT_EQ(0u, note->openAtEnd);
    EXPECT_EQ(0u, Start());
    ASSERT_TRUE(standin::WaitForServiceState(kStandInService, SERVICE_RUNNING));
    client.reset(new standin::Client());
    WatchIdle(*client);
    EXPECT_EQ(0u, Init(&Recorder::Callback)) << "Init on the run opens the device again";
    const std::vector<Request> sent = Requests(*client);
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(HostRegistration(), std::vector<Request>(sent.begin(), sent.begin() + 2));
    Queue({154});
    ASSERT_TRUE(Recorder::Instance().WaitForBatches(1));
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

// The service is deleted while the monitor watches it: the monitor lets go of
// the device and of the service, so that the entry can go once the driver
// stops; it then waits for a service of that name to be made. Wine 8 sends
// neither the DELETE_PENDING nor the CREATED notice (the latter it refuses
// with 120), so both come from the library's import here, as Windows sends
// them; the deletion, the stop and the new service are real.
TEST_F(DriverStop, AServiceDeletedWhileWatchedLetsGoAndComesBackWhenMadeAgain)
{
    FakeNotices notices;
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    ASSERT_TRUE(notices.WaitArmed(1));
    notices.Deliver(SERVICE_RUNNING);
    ASSERT_TRUE(notices.WaitArmed(2));
    client->ClearLog();
    {
        handles::UniqueService scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        handles::UniqueService service(
            ::OpenServiceW(scm.get(), kStandInService, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS));
        ASSERT_TRUE(service);
        ASSERT_TRUE(::DeleteService(service.get()));
        notices.Deliver(SERVICE_RUNNING, SERVICE_NOTIFY_DELETE_PENDING);
        ASSERT_TRUE(notices.WaitArmed(3)) << "armed for the service's creation";
        ASSERT_TRUE(WaitUntil([this] { return client->GetState().openHandles == 0; }, 5000, "the monitor to let go", 10));
        EXPECT_EQ(std::vector<Request>{StopMonitoring()}, Requests(*client));

        client.reset();
        SERVICE_STATUS status{};
        ASSERT_TRUE(::ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
        ASSERT_TRUE(WaitUntil(
            [&service] {
                SERVICE_STATUS now{};
                return ::QueryServiceStatus(service.get(), &now) && now.dwCurrentState == SERVICE_STOPPED;
            },
            5000, "the driver to stop", 10));
    }
    EXPECT_TRUE(WaitUntil([] { return !standin::ServiceExists(kStandInService); }, 5000,
                          "the entry to go: no handle of the library keeps it", 10));

    standin::InstallService(kStandInService, standin::DriverPathBesideProgram());
    StartDriver();
    notices.Deliver(SERVICE_RUNNING, SERVICE_NOTIFY_CREATED);
    ASSERT_TRUE(notices.WaitArmed(4)) << "the new service is watched";
    notices.Deliver(SERVICE_RUNNING);
    ExpectMonitoringBack(156);
    EXPECT_EQ(0u, Deinit());
}

// Where no notice can be armed at all, the monitor falls back on looking
// for itself: at its handle while the device is there, for the device while
// it is away. Under Wine a look sees the stop, as Wine unloads a driver whose
// handles are open once the stand-in's bound has run out; the console's Stop
// lets go by itself and needs no look.
TEST_F(DriverStop, WithoutNoticesTheMonitorLooksForItself)
{
    struct Refused {
        static DWORD WINAPI Fake(SC_HANDLE, DWORD, PSERVICE_NOTIFYW) { return ERROR_CALL_NOT_IMPLEMENTED; }
    };
    test_support::ImportPatch refused(Library(), "advapi32.dll", "NotifyServiceStatusChangeW",
                                      reinterpret_cast<const void*>(&Refused::Fake));
    test_support::CountedCalls counted(Library());
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    EXPECT_TRUE(WaitUntil([] { return test_support::CountedCalls::Looks() >= 2; }, 5000, "looks at its handle", 10));

    client.reset();
    EXPECT_EQ(0u, Stop());
    const std::optional<standin::UnloadNote> note = standin::ReadUnloadNote(kStandInService);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(0u, note->openAtStart);
    test_support::CountedCalls::Reset();
    EXPECT_TRUE(WaitUntil([] { return test_support::CountedCalls::Opens() >= 2; }, 5000, "looks for the device", 10));
    EXPECT_EQ(0u, test_support::CountedCalls::Ioctls()) << "no request while the device is away";

    EXPECT_EQ(0u, Start());
    ASSERT_TRUE(standin::WaitForServiceState(kStandInService, SERVICE_RUNNING));
    client.reset(new standin::Client());
    WatchIdle(*client);
    ExpectMonitoringBack(157);
    EXPECT_EQ(0u, Deinit());
}
