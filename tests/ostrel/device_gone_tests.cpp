// The driver stopped and started again under a running monitor: its device
// goes away and comes back as a new one. The monitor lets go of it on the
// service manager's answer, opens the new one and registers by itself; Init on such a run never passes for a working one.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>

#include "gate_fixture.h"

using namespace gate_test;

namespace {

std::vector<Request> HostRegistration()
{
    return {Allow(::GetCurrentProcessId()), Register()};
}

}  // namespace

// When, if at all, the operator presses Monitoring Start around the restart.
enum class StartPressed { Never, WhileAway, OnceBack };

struct RestartCase {
    const char* name;
    StartPressed start;
    DWORD initWhileAway;     // Init's result while the driver is stopped
    bool countPendedAtStop;  // the worker's count is pending at the driver when it stops
};

void PrintTo(const RestartCase& c, std::ostream* os)
{
    *os << c.name;
}

class DeviceGone : public MonitorTest {
protected:
    // As Windows unloads it: only once the monitor has let go of its handle.
    void StopDriver()
    {
        client.reset();  // the control device goes with the driver
        standin::ClearUnloadNote(kStandInService);
        standin::StopService(kStandInService);
        const std::optional<standin::UnloadNote> note = standin::ReadUnloadNote(kStandInService);
        ASSERT_TRUE(note.has_value());
        EXPECT_EQ(0u, note->openAtEnd) << "no handle open when it unloaded";
    }
    void StartDriver()
    {
        standin::StartService(kStandInService);
        client.reset(new standin::Client());
        WatchIdle(*client);
    }
};

class DriverRestart : public DeviceGone, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(DriverRestart, TheRunRegistersAgainByItselfAndShowsTheNextBatch)
{
    const RestartCase& c = GetParam();
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    if (c.countPendedAtStop) {
        client->Pend(IOCTL_GET_DISPATCH_COUNT, 1, standin::Client::kHold);
        Queue({140});
        client->WaitFor(IOCTL_GET_DISPATCH_COUNT);
    }
    StopDriver();
    if (c.start == StartPressed::WhileAway) {
        EXPECT_EQ(c.initWhileAway, Init(&Recorder::Callback)) << "no device to register with";
    }
    StartDriver();
    if (c.start == StartPressed::OnceBack) {
        EXPECT_EQ(0u, Init(&Recorder::Callback)) << "registered with the new device";
        EXPECT_TRUE(client->GetState().eventRegistered) << "Init returns once the run is registered";
    }

    // The new device gets the host's allow and the registration, once, and
    // the worker asks for what it may already hold.
    std::vector<Request> requests = WaitForRequests(*client, [](const std::vector<Request>& r) {
        return !OfCode(r, IOCTL_GET_DISPATCH_COUNT).empty();
    });
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(HostRegistration(), std::vector<Request>(requests.begin(), requests.begin() + 2));
    EXPECT_EQ(Count(), requests[2]);
    EXPECT_EQ(1u, client->GetState().openHandles);
    EXPECT_TRUE(client->GetState().eventRegistered);

    // The worker may have counted before this test watched for idle answers:
    // the registration is checked in the log, not by waiting for quiet.
    EXPECT_EQ(1u, OfCode(Requests(*client), IOCTL_REGISTER_EVENT).size()) << "registered once, whoever noticed first";
    client->ClearLog();
    Recorder::Instance().Clear();
    Queue({141});
    ASSERT_TRUE(Recorder::Instance().WaitForBatches(1));
    EXPECT_EQ(std::vector<uint32_t>{141}, Recorder::Instance().Batches()[0].pids);
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(141), Done(), Count()}), WaitUntilQuiet(*client));

    EXPECT_EQ(0u, Deinit());
    const std::vector<Request> sent = Requests(*client);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(StopMonitoring(), sent.back());
    EXPECT_EQ(1u, client->GetState().stopCount);
}

INSTANTIATE_TEST_SUITE_P(
    Monitor, DriverRestart,
    ::testing::Values(RestartCase{"NothingPressed", StartPressed::Never, 0, false},
                      RestartCase{"StartPressedWhileAway", StartPressed::WhileAway, ERROR_FILE_NOT_FOUND, false},
                      RestartCase{"StartPressedOnceBack", StartPressed::OnceBack, 0, false},
                      RestartCase{"CountPendedWhenTheDriverStops", StartPressed::Never, 0, true}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

// Stopping monitoring while the device is away ends the run at once and lets
// go of the gate, so that a later start (here or in another process) works.
TEST_F(DeviceGone, MonitoringStopWhileAwayEndsTheRun)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    StopDriver();
    EXPECT_EQ(0u, Deinit()) << "nothing is left to stop on the device that went";
    EXPECT_EQ(static_cast<unsigned long>(ERROR_FILE_NOT_FOUND), Init(&Recorder::Callback)) << "no device to open";
    EXPECT_EQ(0u, Deinit());
    StartDriver();
    EXPECT_TRUE(Requests(*client).empty()) << "an ended run does not come back by itself";

    ASSERT_EQ(0u, Init(&Recorder::Callback));
    EXPECT_EQ(HostRegistration(), Requests(*client));
    EXPECT_EQ(1u, client->GetState().openHandles);
    client->ClearLog();
    Queue({142});
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(142), Done(), Count()}), WaitUntilQuiet(*client));
    EXPECT_EQ(0u, Deinit());
    EXPECT_EQ(StopMonitoring(), Requests(*client).back());
}
