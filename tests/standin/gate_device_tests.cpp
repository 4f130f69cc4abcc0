// The gate device: the seven requests against the queue the control device fills.
#include "support.h"

#include <cstring>
#include <string>
#include <vector>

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

// The surplus the control device arms: counts that claim more records than
// are held, and a partial record of zeros after the whole ones of the next
// fetch. Each case is a script of arms, counts and one fetch at most.
struct SurplusStep {
    enum Kind { Arm, CountIs, Fetch } kind;
    uint32_t a;  // Arm: extra records; CountIs: the count; Fetch: bytes of room
    uint32_t b;  // Arm: partial bytes; Fetch: bytes returned
    uint32_t c;  // Arm: count answers it lasts
};

SurplusStep Arm(uint32_t extra, uint32_t partialBytes, uint32_t times = 1)
{
    return {SurplusStep::Arm, extra, partialBytes, times};
}
SurplusStep CountIs(uint32_t count)
{
    return {SurplusStep::CountIs, count, 0, 0};
}
SurplusStep FetchInto(uint32_t roomBytes, uint32_t bytesReturned)
{
    return {SurplusStep::Fetch, roomBytes, bytesReturned, 0};
}

struct SurplusCase {
    const char* name;
    size_t held;  // records queued first
    std::vector<SurplusStep> steps;
    uint32_t queuedAfter;
};

void PrintTo(const SurplusCase& c, std::ostream* os)
{
    *os << c.name;
}

const SurplusCase kSurplusCases[] = {
    {"SurplusInflatesTheCountAndTrailsAPartialRecord",
     2,
     // One surplus answer only; nothing else is held, so the partial record is zeros.
     {Arm(1, 300), CountIs(3), FetchInto(3 * kRecord, 2 * kRecord + 300), CountIs(0)},
     0},
    {"PartialRecordIsZerosEvenWithMoreHeld",
     3,
     {Arm(0, 10), CountIs(3), FetchInto(2 * kRecord + 10, 2 * kRecord + 10)},
     1},
    {"SurplusCountSaturatesInsteadOfWrapping",
     2,
     {Arm(0xFFFFFFFEu, 0), CountIs(0xFFFFFFFFu), Arm(0xFFFFFFFDu, 0), CountIs(0xFFFFFFFFu), CountIs(2)},
     2},
    {"PartialRecordNeedsRoomAfterTheWholeOnes", 1, {Arm(0, 200), CountIs(1), FetchInto(kRecord, kRecord)}, 0},
    {"SurplusLastsTheGivenNumberOfCountAnswers", 0, {Arm(2, 0, 2), CountIs(2), CountIs(2), CountIs(0)}, 0},
    // A count without surplus disarms the partial.
    {"PartialRecordFollowsOnlyTheFetchRightAfterASurplusCount",
     2,
     {Arm(1, 100), CountIs(3), CountIs(2), FetchInto(3 * kRecord, 2 * kRecord)},
     0},
    {"LessThanOneWholeRecordCanBeReturned", 0, {Arm(1, 523), CountIs(1), FetchInto(kRecord, 523)}, 0},
};

class GateSurplus : public StandinTest, public ::testing::WithParamInterface<SurplusCase> {};

TEST_P(GateSurplus, AnswersAsArmed)
{
    const SurplusCase& c = GetParam();
    Gate gate;
    const auto held = MakeRecords(500, c.held);
    if (!held.empty())
        client->Queue(held);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const SurplusStep& step = c.steps[i];
        if (step.kind == SurplusStep::Arm) {
            client->Surplus(step.a, step.b, step.c);
        } else if (step.kind == SurplusStep::CountIs) {
            EXPECT_EQ(gate.Count(), step.a);
        } else {
            std::vector<unsigned char> buffer(step.a, 0xEE);
            DWORD bytes = 0;
            ASSERT_EQ(gate.Send(IOCTL_GET_GRAY_LIST, nullptr, 0, buffer.data(), step.a, &bytes), 0u);
            ASSERT_EQ(bytes, step.b);
            // The whole records in the order held, then the partial one, all zeros.
            const DWORD whole = bytes / kRecord * kRecord;
            ASSERT_LE(whole, held.size() * kRecord);
            EXPECT_EQ(std::memcmp(buffer.data(), held.data(), whole), 0);
            for (DWORD b = whole; b < bytes; ++b)
                ASSERT_EQ(buffer[b], 0) << "byte " << b;
        }
    }
    EXPECT_EQ(client->GetState().queued, c.queuedAfter);
}

INSTANTIATE_TEST_SUITE_P(Surplus, GateSurplus, ::testing::ValuesIn(kSurplusCases),
                         [](const ::testing::TestParamInfo<SurplusCase>& info) {
                             return std::string(info.param.name);
                         });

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

void PrintTo(const BadSize& c, std::ostream* os)
{
    *os << c.name;
}

class GateBadSize : public StandinTest, public ::testing::WithParamInterface<BadSize> {};

TEST_P(GateBadSize, FailsIsLoggedAndChangesNothing)
{
    const BadSize& c = GetParam();
    Gate gate;
    client->Queue(MakeRecords(1, 2));
    std::vector<unsigned char> in(c.inSize, 0x11);
    std::vector<unsigned char> out(c.outSize, 0xEE);
    DWORD bytes = 0;
    EXPECT_EQ(gate.Send(c.code, c.inSize ? in.data() : nullptr, c.inSize, c.outSize ? out.data() : nullptr, c.outSize,
                        &bytes),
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
