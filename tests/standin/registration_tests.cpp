// The one registration belongs to the open that made it.
#include "support.h"

namespace standin_test {
namespace {

constexpr DWORD kBusy = ERROR_BUSY;  // STATUS_DEVICE_BUSY
constexpr int32_t kStatusDeviceBusy = static_cast<int32_t>(0x80000011);
constexpr DWORD kCloseArrivesMs = 5000;

using Registration = StandinTest;


TEST_F(Registration, ASecondOpenerIsRefusedWhileTheFirstIsRegistered)
{
    Gate first;
    Gate second;
    auto firstEvent = MakeEvent();
    auto secondEvent = MakeEvent();
    ASSERT_EQ(first.Register(firstEvent.get()), 0u);
    EXPECT_EQ(second.Register(secondEvent.get()), kBusy);

    client->Queue(MakeRecords(1, 1));
    EXPECT_TRUE(IsSignalled(firstEvent.get(), 5000));
    EXPECT_FALSE(IsSignalled(secondEvent.get(), 100));
    const auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].status, kStatusDeviceBusy);
}

TEST_F(Registration, AnotherOpenersStopIsRefusedAndChangesNothing)
{
    Gate first;
    Gate second;
    auto event = MakeEvent();
    ASSERT_EQ(first.Register(event.get()), 0u);
    EXPECT_EQ(second.Send(IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0), kBusy);
    standin::State state = client->GetState();
    EXPECT_TRUE(state.eventRegistered);
    EXPECT_EQ(state.stopCount, 0u);

    ASSERT_EQ(first.Send(IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(client->GetState().stopCount, 1u);
    // Monitoring is over: anyone may register now.
    auto secondEvent = MakeEvent();
    EXPECT_EQ(second.Register(secondEvent.get()), 0u);
}

TEST_F(Registration, ClosingTheRegisteredOpenEndsMonitoring)
{
    auto first = std::make_unique<Gate>();
    auto firstEvent = MakeEvent();
    ASSERT_EQ(first->Register(firstEvent.get()), 0u);
    first.reset();
    // Wine may deliver a close late (when the next request arrives).
    EXPECT_TRUE(WaitUntil([&] { return !client->GetState().eventRegistered; }, kCloseArrivesMs));
    // Not counted as a stop request; the event is no longer signalled.
    EXPECT_EQ(client->GetState().stopCount, 0u);
    client->Queue(MakeRecords(1, 1));
    EXPECT_FALSE(IsSignalled(firstEvent.get(), 100));

    Gate second;
    auto secondEvent = MakeEvent();
    EXPECT_EQ(second.Register(secondEvent.get()), 0u);
    EXPECT_TRUE(IsSignalled(secondEvent.get(), 5000));
}

TEST_F(Registration, ClosingAnotherOpenLeavesTheRegistration)
{
    Gate first;
    auto event = MakeEvent();
    ASSERT_EQ(first.Register(event.get()), 0u);
    {
        Gate other;
        EXPECT_EQ(other.Count(), 0u);
    }
    // A request after the close: by then Wine has delivered it.
    Gate later;
    EXPECT_EQ(later.Count(), 0u);
    EXPECT_TRUE(client->GetState().eventRegistered);
    client->Queue(MakeRecords(1, 1));
    EXPECT_TRUE(IsSignalled(event.get(), 5000));
}

TEST_F(Registration, TheEventMustGrantModifyState)
{
    Gate gate;
    auto event = MakeEvent();
    HANDLE waitOnly = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event.get(), GetCurrentProcess(), &waitOnly, SYNCHRONIZE, FALSE,
                                0));
    handles::UniqueKernelHandle owned(waitOnly);
    EXPECT_EQ(gate.Register(owned.get()), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(client->GetState().eventRegistered);
}

}  // namespace
}  // namespace standin_test
