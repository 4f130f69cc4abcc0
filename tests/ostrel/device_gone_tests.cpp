// The driver stopped under a running monitor: its device goes away. Stopping
// and starting monitoring again then works without restarting the host.
#include <windows.h>

#include <gtest/gtest.h>

#include "gate_fixture.h"

using namespace gate;

struct GoneCase {
    const char* name;
    bool driverBackBeforeDeinit;  // Driver Start before Monitoring Stop
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class DeviceGone : public MonitorTest, public ::testing::WithParamInterface<GoneCase> {
protected:
    void StopDriver()
    {
        client.reset();  // the control device goes with the driver
        standin::StopService(kStandInService);
    }
    void StartDriver()
    {
        standin::StartService(kStandInService);
        client.reset(new standin::Client());
        WatchIdle(*client);
    }
};

TEST_P(DeviceGone, MonitoringStopThenStartRecovers)
{
    const GoneCase& c = GetParam();
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    StopDriver();
    if (c.driverBackBeforeDeinit) {
        StartDriver();
        EXPECT_EQ(0u, Init(&Recorder::Callback)) << "still running: a second Init does nothing";
        EXPECT_TRUE(Requests(*client).empty());
        EXPECT_EQ(0u, Deinit()) << "nothing is left to stop on the device that went";
        EXPECT_TRUE(Requests(*client).empty()) << "the new driver got nothing";
    } else {
        EXPECT_EQ(0u, Deinit()) << "nothing is left to stop on the device that went";
        EXPECT_EQ(static_cast<unsigned long>(ERROR_FILE_NOT_FOUND), Init(&Recorder::Callback))
            << "no device to open";
        EXPECT_EQ(0u, Deinit());
        StartDriver();
    }

    ASSERT_EQ(0u, Init(&Recorder::Callback));
    EXPECT_EQ((std::vector<Request>{Allow(::GetCurrentProcessId()), Register()}), Requests(*client));
    EXPECT_EQ(1u, client->GetState().openHandles);
    client->ClearLog();
    Queue({141});
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(141), Done(), Count()}), WaitUntilQuiet(*client));
    EXPECT_EQ(0u, Deinit());
    const std::vector<Request> sent = Requests(*client);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(StopMonitoring(), sent.back());
    EXPECT_EQ(1u, client->GetState().stopCount);
}

INSTANTIATE_TEST_SUITE_P(Driver, DeviceGone,
                         ::testing::Values(GoneCase{"StoppedThenMonitoringStopped", false},
                                           GoneCase{"StoppedAndStartedThenMonitoringStopped", true}),
                         [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });
