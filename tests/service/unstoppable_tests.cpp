// A driver that cannot be stopped, under a running monitor: Stop says 1052
// at once, and monitoring goes on with the driver (never a monitor left
// without its device). The stand-in really has no unload routine meanwhile;
// the refusal Windows would give is made at the library's imports, as Wine
// would accept the stop and keep the driver STOP_PENDING for good.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "client.h"
#include "gate_protocol.h"
#include "ostrel.h"
#include "service_fixture.h"

using namespace service_test;

namespace {

struct UnstoppableCase {
    const char* name;
    std::function<void(ScmSpy&)> inject;
    // The service manager says so before anything is sent: the monitor
    // keeps its device throughout.
    bool toldByStatus;
};

void PrintTo(const UnstoppableCase& c, std::ostream* os)
{
    *os << c.name;
}

BOOL RunningTakingNoStop(SERVICE_STATUS* status)
{
    *status = SERVICE_STATUS{};
    status->dwServiceType = SERVICE_KERNEL_DRIVER;
    status->dwCurrentState = SERVICE_RUNNING;
    status->dwControlsAccepted = 0;
    return TRUE;
}

const UnstoppableCase kCases[] = {
    {"StatusTakesNoStop",
     [](ScmSpy& s) {
         s.queryStatus = [](SERVICE_STATUS* status) -> std::optional<BOOL> { return RunningTakingNoStop(status); };
     },
     true},
    {"ControlServiceRefuses",
     [](ScmSpy& s) {
         s.controlService = [](DWORD) -> std::optional<BOOL> {
             ::SetLastError(ERROR_INVALID_SERVICE_CONTROL);
             return FALSE;
         };
     },
     false},
};

class Unstoppable : public ServiceTest, public ::testing::WithParamInterface<UnstoppableCase> {
protected:
    void TearDown() override
    {
        EXPECT_EQ(0u, Deinit());
        ServiceTest::TearDown();
    }
};

size_t Requests(const std::vector<standin::LogEntry>& log, uint32_t code)
{
    size_t n = 0;
    for (const standin::LogEntry& e : log) {
        n += e.code == code;
    }
    return n;
}

}  // namespace

TEST_P(Unstoppable, StopSays1052AndMonitoringGoesOn)
{
    const UnstoppableCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(BringTo(Initial::Running));
    std::unique_ptr<standin::Client> control;
    ASSERT_NO_THROW(control = std::make_unique<standin::Client>());
    control->SetUnloadable(false);
    // The hooks are in place before the monitor's own thread may call them.
    c.inject(*spy);
    ASSERT_EQ(0u, Init(nullptr));
    ASSERT_TRUE(control->GetState().eventRegistered);
    control->ClearLog();

    EXPECT_EQ(1052u, Call(Export::Stop).result);
    EXPECT_EQ(std::optional<DWORD>(SERVICE_RUNNING), CurrentState());
    const Trace calls = spy->TakeTrace();
    EXPECT_EQ(c.toldByStatus ? 0u : 1u, CountOf(calls, "ControlService"));
    if (c.toldByStatus) {
        EXPECT_EQ(0u, Requests(control->ReadLog(), IOCTL_STOP_MONITORING)) << "the monitor let go for nothing";
    }

    // Whatever the monitor did meanwhile, it is registered with the driver
    // again, on a handle of its own, and a held process reaches it.
    EXPECT_TRUE(test_support::WaitUntil(
        [&] {
            const standin::State state = control->GetState();
            return state.eventRegistered && state.openHandles == 1;
        },
        10000, "the monitor registered with the driver again", 20));
    const uint32_t held = 4242;
    control->Queue(held, L"C:\\held.exe");
    EXPECT_TRUE(test_support::WaitUntil(
        [&] {
            for (const standin::LogEntry& e : control->ReadLog()) {
                if (e.code == IOCTL_ALLOW_PROCESS && e.input == held && e.status == 0) {
                    return true;
                }
            }
            return false;
        },
        10000, "the held process's verdict", 20));
}

INSTANTIATE_TEST_SUITE_P(Driver, Unstoppable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<UnstoppableCase>& info) {
                             return std::string(info.param.name);
                         });
