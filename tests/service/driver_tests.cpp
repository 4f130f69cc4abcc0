// Start and Stop really load and unload the driver: its devices come and go.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "client.h"
#include "gate_protocol.h"
#include "service_fixture.h"

using namespace service_test;

namespace {

// 0 when the gate device opens, else the open's error.
DWORD OpenGateDevice()
{
    handles::UniqueKernelHandle device(::CreateFileW(KORVEL_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    return device ? ERROR_SUCCESS : ::GetLastError();
}

}  // namespace

TEST_F(ServiceTest, StartLoadsTheDriverAndStopUnloadsIt)
{
    ASSERT_EQ(0u, Call(Export::Install).result);
    EXPECT_NE(0u, OpenGateDevice()) << "the device exists before Start";

    ASSERT_EQ(0u, Call(Export::Start).result);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    EXPECT_EQ(0u, OpenGateDevice());
    {
        std::unique_ptr<standin::Client> control;
        ASSERT_NO_THROW(control = std::make_unique<standin::Client>());
        standin::State state = control->GetState();
        EXPECT_EQ(0u, state.queued);
        EXPECT_FALSE(state.eventRegistered);
    }

    ASSERT_EQ(0u, Call(Export::Stop).result);
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    EXPECT_NE(0u, OpenGateDevice()) << "the device outlived the stop";
    EXPECT_THROW(standin::Client(), std::runtime_error);

    // Loaded again from the same entry.
    ASSERT_EQ(0u, Call(Export::Start).result);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    EXPECT_EQ(0u, OpenGateDevice());
}
