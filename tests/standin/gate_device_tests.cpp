// The gate device: the seven requests against the queue the control device fills.
#include "support.h"

#include <cstring>

namespace standin_test {
namespace {

constexpr DWORD kRecord = sizeof(_PROCESS_INFO);

using GateDevice = StandinTest;

TEST_F(GateDevice, CountAnswersTheNumberOfHeldRecords)
{
    Gate gate;
    EXPECT_EQ(gate.Count(), 0u);
    client->Queue(MakeRecords(100, 3));
    EXPECT_EQ(gate.Count(), 3u);
    client->Queue(MakeRecords(200, 2));
    EXPECT_EQ(gate.Count(), 5u);
    EXPECT_EQ(client->GetState().queued, 5u);
}

TEST_F(GateDevice, FetchReturnsHeldRecordsInOrderAndReleasesThem)
{
    Gate gate;
    const auto held = MakeRecords(4100, 3);
    client->Queue(held);
    DWORD bytes = 0;
    const auto fetched = gate.Fetch(3, &bytes);
    EXPECT_EQ(bytes, 3 * kRecord);
    ASSERT_EQ(fetched.size(), 3u);
    for (size_t i = 0; i < held.size(); ++i)
        EXPECT_TRUE(SameRecord(fetched[i], held[i])) << "record " << i;
    EXPECT_EQ(client->GetState().queued, 0u);
    EXPECT_EQ(gate.Count(), 0u);
}

TEST_F(GateDevice, FetchWritesOnlyWholeRecordsThatFit)
{
    Gate gate;
    const auto held = MakeRecords(10, 3);
    client->Queue(held);

    std::vector<unsigned char> buffer(2 * kRecord + 523, 0xEE);
    DWORD bytes = 0;
    ASSERT_EQ(gate.Send(IOCTL_GET_GRAY_LIST, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &bytes), 0u);
    EXPECT_EQ(bytes, 2 * kRecord);
    EXPECT_EQ(std::memcmp(buffer.data(), held.data(), 2 * kRecord), 0);
    EXPECT_EQ(client->GetState().queued, 1u);

    const auto rest = gate.Fetch(5);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_TRUE(SameRecord(rest[0], held[2]));
}

TEST_F(GateDevice, FetchWithNothingHeldReturnsNothing)
{
    Gate gate;
    DWORD bytes = 77;
    EXPECT_TRUE(gate.Fetch(2, &bytes).empty());
    EXPECT_EQ(bytes, 0u);
}

TEST_F(GateDevice, SurplusInflatesTheCountAndTrailsAPartialRecord)
{
    Gate gate;
    const auto held = MakeRecords(500, 2);
    client->Queue(held);
    client->Surplus(1, 300);

    EXPECT_EQ(gate.Count(), 3u);
    std::vector<unsigned char> buffer(3 * kRecord, 0xEE);
    DWORD bytes = 0;
    ASSERT_EQ(gate.Send(IOCTL_GET_GRAY_LIST, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &bytes), 0u);
    EXPECT_EQ(bytes, 2 * kRecord + 300);
    EXPECT_EQ(std::memcmp(buffer.data(), held.data(), 2 * kRecord), 0);
    // Nothing else is held, so the partial record is zeros.
    for (DWORD i = 2 * kRecord; i < bytes; ++i)
        ASSERT_EQ(buffer[i], 0) << "byte " << i;

    // One surplus answer only.
    EXPECT_EQ(gate.Count(), 0u);
}

TEST_F(GateDevice, PartialRecordIsZerosEvenWithMoreHeld)
{
    Gate gate;
    client->Queue(MakeRecords(900, 3));
    client->Surplus(0, 10);

    EXPECT_EQ(gate.Count(), 3u);
    std::vector<unsigned char> buffer(2 * kRecord + 10, 0xEE);
    DWORD bytes = 0;
    ASSERT_EQ(gate.Send(IOCTL_GET_GRAY_LIST, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &bytes), 0u);
    EXPECT_EQ(bytes, 2 * kRecord + 10);
    for (DWORD i = 2 * kRecord; i < bytes; ++i)
        ASSERT_EQ(buffer[i], 0) << "byte " << i;
    EXPECT_EQ(client->GetState().queued, 1u);
}

TEST_F(GateDevice, SurplusCountSaturatesInsteadOfWrapping)
{
    Gate gate;
    client->Queue(MakeRecords(1, 2));
    client->Surplus(0xFFFFFFFEu, 0);
    EXPECT_EQ(gate.Count(), 0xFFFFFFFFu);
    client->Surplus(0xFFFFFFFDu, 0);
    EXPECT_EQ(gate.Count(), 0xFFFFFFFFu);
    EXPECT_EQ(gate.Count(), 2u);
}

TEST_F(GateDevice, PartialRecordNeedsRoomAfterTheWholeOnes)
{
    Gate gate;
    client->Queue(MakeRecords(1, 1));
    client->Surplus(0, 200);
    EXPECT_EQ(gate.Count(), 1u);
    DWORD bytes = 0;
    EXPECT_EQ(gate.Fetch(1, &bytes).size(), 1u);
    EXPECT_EQ(bytes, kRecord);
}

TEST_F(GateDevice, SurplusLastsTheGivenNumberOfCountAnswers)
{
    Gate gate;
    client->Surplus(2, 0, 2);
    EXPECT_EQ(gate.Count(), 2u);
    EXPECT_EQ(gate.Count(), 2u);
    EXPECT_EQ(gate.Count(), 0u);
}

TEST_F(GateDevice, PartialRecordFollowsOnlyTheFetchRightAfterASurplusCount)
{
    Gate gate;
    client->Queue(MakeRecords(1, 2));
    client->Surplus(1, 100);
    EXPECT_EQ(gate.Count(), 3u);
    EXPECT_EQ(gate.Count(), 2u);  // no surplus: the partial is disarmed
    DWORD bytes = 0;
    gate.Fetch(3, &bytes);
    EXPECT_EQ(bytes, 2 * kRecord);
}

TEST_F(GateDevice, LessThanOneWholeRecordCanBeReturned)
{
    Gate gate;
    client->Surplus(1, 523);
    EXPECT_EQ(gate.Count(), 1u);
    DWORD bytes = 0;
    EXPECT_TRUE(gate.Fetch(1, &bytes).empty());
    EXPECT_EQ(bytes, 523u);
}

TEST_F(GateDevice, RegisteredEventIsSignalledWhenProcessesAreHeld)
{
    Gate gate;
    auto event = MakeEvent();
    ASSERT_EQ(gate.Register(event.get()), 0u);

    standin::State state = client->GetState();
    EXPECT_TRUE(state.eventRegistered);
    EXPECT_FALSE(state.eventSignalled);
    EXPECT_FALSE(IsSignalled(event.get()));

    client->Queue(MakeRecords(40, 1));
    EXPECT_TRUE(IsSignalled(event.get(), 5000));
    EXPECT_TRUE(client->GetState().eventSignalled);

    // Only the client resets it.
    ResetEvent(event.get());
    EXPECT_FALSE(client->GetState().eventSignalled);
    EXPECT_EQ(gate.Count(), 1u);
    EXPECT_FALSE(IsSignalled(event.get(), 100));

    // Each later hold signals again.
    client->Queue(MakeRecords(41, 1));
    EXPECT_TRUE(IsSignalled(event.get(), 5000));
}

TEST_F(GateDevice, RegisteringWhileProcessesAreHeldSignalsAtOnce)
{
    Gate gate;
    client->Queue(MakeRecords(40, 2));
    auto event = MakeEvent();
    ASSERT_EQ(gate.Register(event.get()), 0u);
    EXPECT_TRUE(IsSignalled(event.get(), 5000));
}

TEST_F(GateDevice, AnEmptyQueueRequestSignalsWithNothingHeld)
{
    Gate gate;
    auto event = MakeEvent();
    ASSERT_EQ(gate.Register(event.get()), 0u);
    client->Queue(std::vector<_PROCESS_INFO>{});
    EXPECT_TRUE(IsSignalled(event.get(), 5000));
    EXPECT_EQ(gate.Count(), 0u);
}

TEST_F(GateDevice, ASecondRegistrationReplacesTheFirst)
{
    Gate gate;
    auto first = MakeEvent();
    auto second = MakeEvent();
    ASSERT_EQ(gate.Register(first.get()), 0u);
    ASSERT_EQ(gate.Register(second.get()), 0u);
    client->Queue(MakeRecords(1, 1));
    EXPECT_TRUE(IsSignalled(second.get(), 5000));
    EXPECT_FALSE(IsSignalled(first.get(), 100));
}

TEST_F(GateDevice, RegistrationRejectsWhatIsNotAnEventOfTheCaller)
{
    Gate gate;
    const uint32_t bogus = 0x7FF0;
    EXPECT_NE(gate.Send(IOCTL_REGISTER_EVENT, &bogus, sizeof(bogus), nullptr, 0), 0u);
    handles::UniqueKernelHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    ASSERT_TRUE(mutex);
    const uint32_t notAnEvent = HandleValue(mutex.get());
    EXPECT_NE(gate.Send(IOCTL_REGISTER_EVENT, &notAnEvent, sizeof(notAnEvent), nullptr, 0), 0u);
    EXPECT_FALSE(client->GetState().eventRegistered);

    const auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_LT(log[0].status, 0);
    EXPECT_EQ(log[0].input, bogus);
    EXPECT_LT(log[1].status, 0);
    EXPECT_EQ(log[1].input, notAnEvent);
}

TEST_F(GateDevice, StopMonitoringCountsAndForgetsTheEvent)
{
    Gate gate;
    auto event = MakeEvent();
    ASSERT_EQ(gate.Register(event.get()), 0u);
    ASSERT_EQ(gate.Send(IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0), 0u);

    standin::State state = client->GetState();
    EXPECT_EQ(state.stopCount, 1u);
    EXPECT_FALSE(state.eventRegistered);
    client->Queue(MakeRecords(1, 1));
    EXPECT_FALSE(IsSignalled(event.get(), 200));

    ASSERT_EQ(gate.Send(IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(client->GetState().stopCount, 2u);
}

TEST_F(GateDevice, BatchDoneSucceedsWithoutBuffers)
{
    Gate gate;
    EXPECT_EQ(gate.Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0), 0u);
    const auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, IOCTL_DISPATCH_DONE);
    EXPECT_EQ(log[0].status, 0);
}

TEST_F(GateDevice, CodesOutsideTheProtocolFailAndAreLogged)
{
    Gate gate;
    const DWORD unused = 0x226008;  // function 0x802
    EXPECT_EQ(gate.Send(unused, nullptr, 0, nullptr, 0), kNotAGateCode);
    EXPECT_EQ(gate.Send(STANDIN_IOCTL_RESET, nullptr, 0, nullptr, 0), kNotAGateCode);
    const auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].code, unused);
    EXPECT_EQ(log[0].status, kStatusInvalidDeviceRequest);
    EXPECT_EQ(log[1].code, static_cast<uint32_t>(STANDIN_IOCTL_RESET));
}

TEST_F(GateDevice, OpenHandlesFollowOpensAndCloses)
{
    const uint32_t before = client->GetState().openHandles;
    {
        Gate gate;
        EXPECT_EQ(client->GetState().openHandles, before + 1);
    }
    // Wine may deliver the close late; give it time, with a bound.
    EXPECT_TRUE(WaitUntil([&] { return client->GetState().openHandles == before; }, 5000,
                          std::to_string(before) + " open handles"));
}

// Requests whose buffers do not fit the protocol fail, are logged, and change nothing.
struct BadSize {
    const char* name;
    DWORD code;
    DWORD inSize;
    DWORD outSize;
    DWORD error;
    int32_t status;
};

void PrintTo(const BadSize& c, std::ostream* os) { *os << c.name; }

class GateBadSize : public StandinTest, public ::testing::WithParamInterface<BadSize> {};

TEST_P(GateBadSize, FailsIsLoggedAndChangesNothing)
{
    const BadSize& c = GetParam();
    Gate gate;
    client->Queue(MakeRecords(1, 2));
    std::vector<unsigned char> in(c.inSize, 0x11);
    std::vector<unsigned char> out(c.outSize, 0xEE);
    DWORD bytes = 0;
    EXPECT_EQ(gate.Send(c.code, c.inSize ? in.data() : nullptr, c.inSize, c.outSize ? out.data() : nullptr,
                        c.outSize, &bytes),
              c.error);

    const auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, c.code);
    EXPECT_EQ(log[0].inputSize, c.inSize);
    EXPECT_EQ(log[0].outputSize, c.outSize);
    EXPECT_EQ(log[0].input, 0u) << "fewer than 4 input bytes log as 0";
    EXPECT_EQ(log[0].bytesReturned, 0u);
    EXPECT_EQ(log[0].status, c.status);

    const standin::State state = client->GetState();
    EXPECT_EQ(state.queued, 2u);
    EXPECT_FALSE(state.eventRegistered);
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, GateBadSize,
    ::testing::Values(
        BadSize{"RegisterWithoutInput", IOCTL_REGISTER_EVENT, 0, 0, kBadParameter, kStatusInvalidParameter},
        BadSize{"RegisterWithTwoBytes", IOCTL_REGISTER_EVENT, 2, 0, kBadParameter, kStatusInvalidParameter},
        BadSize{"CountIntoNothing", IOCTL_GET_DISPATCH_COUNT, 0, 0, kTooSmall, kStatusBufferTooSmall},
        BadSize{"CountIntoThreeBytes", IOCTL_GET_DISPATCH_COUNT, 0, 3, kTooSmall, kStatusBufferTooSmall},
        BadSize{"AllowWithoutInput", IOCTL_ALLOW_PROCESS, 0, 0, kBadParameter, kStatusInvalidParameter},
        BadSize{"AllowWithTwoBytes", IOCTL_ALLOW_PROCESS, 2, 0, kBadParameter, kStatusInvalidParameter},
        BadSize{"DenyWithoutInput", IOCTL_DENY_PROCESS, 0, 0, kBadParameter, kStatusInvalidParameter},
        BadSize{"DenyWithThreeBytes", IOCTL_DENY_PROCESS, 3, 0, kBadParameter, kStatusInvalidParameter}),
    [](const ::testing::TestParamInfo<BadSize>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace standin_test
