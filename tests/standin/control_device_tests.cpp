// The control device: the request log, refusals, the queue's limits and reset.
#include "support.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace standin_test {
namespace {

using ControlDevice = StandinTest;

TEST_F(ControlDevice, LogRecordsEachGateRequestAsItCame)
{
    Gate gate;
    client->Queue(MakeRecords(300, 2));
    const uint32_t count = gate.Count();
    ASSERT_EQ(count, 2u);
    DWORD bytes = 0;
    gate.Fetch(2, &bytes);
    gate.SendPid(IOCTL_DENY_PROCESS, 300);
    gate.SendPid(IOCTL_ALLOW_PROCESS, 301);
    gate.Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0);

    const auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 5u);
    const uint32_t codes[] = {IOCTL_GET_DISPATCH_COUNT, IOCTL_GET_GRAY_LIST, IOCTL_DENY_PROCESS, IOCTL_ALLOW_PROCESS,
                              IOCTL_DISPATCH_DONE};
    for (size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i].code, codes[i]) << "entry " << i;
        EXPECT_EQ(log[i].status, 0) << "entry " << i;
        EXPECT_EQ(log[i].clientPid, GetCurrentProcessId()) << "entry " << i;
        if (i) {
            EXPECT_EQ(log[i].sequence, log[i - 1].sequence + 1) << "entry " << i;
        }
    }
    EXPECT_EQ(log[0].outputSize, 4u);
    EXPECT_EQ(log[0].bytesReturned, 4u);
    EXPECT_EQ(log[1].inputSize, 0u);
    EXPECT_EQ(log[1].outputSize, 2 * sizeof(_PROCESS_INFO));
    EXPECT_EQ(log[1].bytesReturned, bytes);
    EXPECT_EQ(log[2].input, 300u);
    EXPECT_EQ(log[2].inputSize, 4u);
    EXPECT_EQ(log[3].input, 301u);
    EXPECT_EQ(log[4].inputSize, 0u);
    EXPECT_EQ(log[4].outputSize, 0u);
}

TEST_F(ControlDevice, ClearingTheLogKeepsTheSequenceGoing)
{
    Gate gate;
    gate.Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0);
    const uint32_t last = client->ReadLog().at(0).sequence;
    client->ClearLog();
    EXPECT_TRUE(client->ReadLog().empty());
    gate.Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0);
    const auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].sequence, last + 1);

    client->Reset();
    gate.Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0);
    EXPECT_EQ(client->ReadLog().at(0).sequence, last + 2);
}

// The performance counter in 100 ns units, as the driver stamps its log.
uint64_t Now100ns()
{
    LARGE_INTEGER counter;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    const uint64_t ticks = static_cast<uint64_t>(counter.QuadPart);
    const uint64_t perSecond = static_cast<uint64_t>(frequency.QuadPart);
    return ticks / perSecond * 10000000u + ticks % perSecond * 10000000u / perSecond;
}

TEST_F(ControlDevice, LogStampsEachRequestWithItsArrival)
{
    Gate gate;
    const uint64_t before = Now100ns();
    gate.SendPid(IOCTL_ALLOW_PROCESS, 1);
    const uint64_t between = Now100ns();
    Sleep(50);
    const uint64_t resumed = Now100ns();
    gate.Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0);
    const uint64_t after = Now100ns();

    // The counter is system-wide: the driver's stamps fall between ours.
    const auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_GE(log[0].time100ns, before);
    EXPECT_LE(log[0].time100ns, between);
    EXPECT_GE(log[1].time100ns, resumed);
    EXPECT_LE(log[1].time100ns, after);
    EXPECT_GE(log[1].time100ns - log[0].time100ns, resumed - between);
}

TEST_F(ControlDevice, RefusedAndBadRequestsAreStampedToo)
{
    Gate gate;
    client->Refuse(IOCTL_DISPATCH_DONE, 1);
    const uint64_t before = Now100ns();
    gate.Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0);
    gate.Send(IOCTL_ALLOW_PROCESS, nullptr, 0, nullptr, 0);
    const uint64_t after = Now100ns();
    const auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 2u);
    for (const standin::LogEntry& e : log) {
        EXPECT_LT(e.status, 0);
        EXPECT_GE(e.time100ns, before);
        EXPECT_LE(e.time100ns, after);
    }
    EXPECT_LE(log[0].time100ns, log[1].time100ns);
}

TEST_F(ControlDevice, IdleWatchIsSetByEachCountAnswerOfZero)
{
    Gate gate;
    auto idle = MakeEvent();
    client->WatchIdle(idle.get());
    client->Queue(MakeRecords(1, 1));
    EXPECT_EQ(gate.Count(), 1u);
    EXPECT_FALSE(IsSignalled(idle.get(), 100));
    gate.Fetch(1);
    EXPECT_EQ(gate.Count(), 0u);
    EXPECT_TRUE(IsSignalled(idle.get(), 5000));

    // Only an answer of 0 counts: not a surplus over an empty queue, not a refusal.
    ResetEvent(idle.get());
    client->Surplus(2, 0, 1);
    EXPECT_EQ(gate.Count(), 2u);
    client->Refuse(IOCTL_GET_DISPATCH_COUNT, 1);
    uint32_t count = 0;
    EXPECT_EQ(gate.Send(IOCTL_GET_DISPATCH_COUNT, nullptr, 0, &count, sizeof(count)), kRefused);
    EXPECT_FALSE(IsSignalled(idle.get(), 100));
    EXPECT_EQ(gate.Count(), 0u);
    EXPECT_TRUE(IsSignalled(idle.get(), 5000));
}

TEST_F(ControlDevice, IdleWatchEndsWithANullHandleOrAReset)
{
    Gate gate;
    auto idle = MakeEvent();
    client->WatchIdle(idle.get());
    client->WatchIdle(nullptr);
    EXPECT_EQ(gate.Count(), 0u);
    EXPECT_FALSE(IsSignalled(idle.get(), 100));

    client->WatchIdle(idle.get());
    client->Reset();
    EXPECT_EQ(gate.Count(), 0u);
    EXPECT_FALSE(IsSignalled(idle.get(), 100));
}

TEST_F(ControlDevice, IdleWatchTakesOnlyAnEventOfTheCaller)
{
    EXPECT_THROW(client->WatchIdle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7FF0))), std::runtime_error);
    handles::UniqueKernelHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    ASSERT_TRUE(mutex);
    EXPECT_THROW(client->WatchIdle(mutex.get()), std::runtime_error);

    auto ctl = OpenDevice(STANDIN_CTL_WIN32_NAME, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(ctl);
    const uint16_t tooShort = 1;
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(ctl.get(), STANDIN_IOCTL_WATCH_IDLE, const_cast<uint16_t*>(&tooShort),
                                 sizeof(tooShort), nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), kBadParameter);
}

TEST_F(ControlDevice, AFullLogCountsWhatItDrops)
{
    Gate gate;
    const uint32_t extra = 5;
    for (uint32_t i = 0; i < STANDIN_LOG_CAPACITY + extra; ++i)
        ASSERT_EQ(gate.SendPid(IOCTL_ALLOW_PROCESS, i), 0u);
    uint32_t dropped = 0;
    const auto log = client->ReadLog(&dropped);
    ASSERT_EQ(log.size(), static_cast<size_t>(STANDIN_LOG_CAPACITY));
    EXPECT_EQ(dropped, extra);
    EXPECT_EQ(log.front().input, 0u);
    EXPECT_EQ(log.back().input, STANDIN_LOG_CAPACITY - 1u);

    client->ClearLog();
    EXPECT_TRUE(client->ReadLog(&dropped).empty());
    EXPECT_EQ(dropped, 0u);
}

TEST_F(ControlDevice, ReadingTheLogGivesAsManyEntriesAsFit)
{
    Gate gate;
    for (uint32_t i = 0; i < 3; ++i)
        gate.SendPid(IOCTL_ALLOW_PROCESS, i);
    auto ctl = OpenDevice(STANDIN_CTL_WIN32_NAME, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(ctl);
    unsigned char buffer[sizeof(STANDIN_LOG) + 2 * sizeof(STANDIN_LOG_ENTRY) + 10];
    DWORD bytes = 0;
    ASSERT_TRUE(
        DeviceIoControl(ctl.get(), STANDIN_IOCTL_READ_LOG, nullptr, 0, buffer, sizeof(buffer), &bytes, nullptr));
    STANDIN_LOG header;
    std::memcpy(&header, buffer, sizeof(header));
    EXPECT_EQ(header.Count, 2u);
    EXPECT_EQ(header.Held, 3u);
    EXPECT_EQ(bytes, sizeof(STANDIN_LOG) + 2 * sizeof(STANDIN_LOG_ENTRY));

    unsigned char tooSmall[sizeof(STANDIN_LOG) - 1];
    EXPECT_FALSE(
        DeviceIoControl(ctl.get(), STANDIN_IOCTL_READ_LOG, nullptr, 0, tooSmall, sizeof(tooSmall), &bytes, nullptr));
    EXPECT_EQ(GetLastError(), kTooSmall);
}

TEST_F(ControlDevice, RefusalFailsTheNextRequestsOfOneCode)
{
    Gate gate;
    client->Refuse(IOCTL_ALLOW_PROCESS, 2);
    EXPECT_EQ(gate.SendPid(IOCTL_ALLOW_PROCESS, 1), kRefused);
    EXPECT_EQ(gate.SendPid(IOCTL_DENY_PROCESS, 2), 0u);  // other codes unaffected
    EXPECT_EQ(gate.SendPid(IOCTL_ALLOW_PROCESS, 3), kRefused);
    EXPECT_EQ(gate.SendPid(IOCTL_ALLOW_PROCESS, 4), 0u);

    const auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].status, kStatusUnsuccessful);
    EXPECT_EQ(log[0].input, 1u);
    EXPECT_EQ(log[1].status, 0);
    EXPECT_EQ(log[2].status, kStatusUnsuccessful);
    EXPECT_EQ(log[3].status, 0);
}

TEST_F(ControlDevice, ARefusalOfZeroClearsAnArmedOne)
{
    Gate gate;
    client->Refuse(IOCTL_DISPATCH_DONE, 5);
    client->Refuse(IOCTL_DISPATCH_DONE, 0);
    EXPECT_EQ(gate.Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0), 0u);
}

TEST_F(ControlDevice, ARefusedRequestChangesNothing)
{
    Gate gate;
    const auto held = MakeRecords(60, 2);
    client->Queue(held);
    client->Refuse(IOCTL_GET_GRAY_LIST, 1);
    client->Refuse(IOCTL_STOP_MONITORING, 1);
    client->Refuse(IOCTL_REGISTER_EVENT, 1);

    std::vector<_PROCESS_INFO> buffer(2);
    DWORD bytes = 99;
    EXPECT_EQ(gate.Send(IOCTL_GET_GRAY_LIST, nullptr, 0, buffer.data(), 2 * sizeof(_PROCESS_INFO), &bytes), kRefused);
    EXPECT_EQ(gate.Send(IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0), kRefused);
    auto event = MakeEvent();
    EXPECT_EQ(gate.Register(event.get()), kRefused);

    const standin::State state = client->GetState();
    EXPECT_EQ(state.queued, 2u);
    EXPECT_EQ(state.stopCount, 0u);
    EXPECT_FALSE(state.eventRegistered);
    EXPECT_EQ(client->ReadLog().at(0).bytesReturned, 0u);

    const auto fetched = gate.Fetch(2);
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_TRUE(SameRecord(fetched[1], held[1]));
}

TEST_F(ControlDevice, RefusalNeedsAGateCode)
{
    EXPECT_THROW(client->Refuse(0x226008, 1), std::runtime_error);
    EXPECT_THROW(client->Refuse(STANDIN_IOCTL_QUEUE, 1), std::runtime_error);
}

TEST_F(ControlDevice, SurplusPartialMustBeLessThanARecord)
{
    EXPECT_THROW(client->Surplus(0, sizeof(_PROCESS_INFO)), std::runtime_error);
    EXPECT_NO_THROW(client->Surplus(0, sizeof(_PROCESS_INFO) - 1));
}

TEST_F(ControlDevice, QueueTakesWholeRecordsOnly)
{
    auto ctl = OpenDevice(STANDIN_CTL_WIN32_NAME, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(ctl);
    std::vector<unsigned char> ragged(sizeof(_PROCESS_INFO) + 1);
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(ctl.get(), STANDIN_IOCTL_QUEUE, ragged.data(), static_cast<DWORD>(ragged.size()),
                                 nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), kBadParameter);
    EXPECT_EQ(client->GetState().queued, 0u);
}

TEST_F(ControlDevice, QueueHoldsUpToItsCapacityAndRefusesAllOfAnOverflow)
{
    client->Queue(MakeRecords(1, STANDIN_QUEUE_CAPACITY - 1));
    EXPECT_THROW(client->Queue(MakeRecords(1, 2)), std::runtime_error);
    EXPECT_EQ(client->GetState().queued, STANDIN_QUEUE_CAPACITY - 1u);
    client->Queue(MakeRecords(99999, 1));
    EXPECT_EQ(client->GetState().queued, static_cast<uint32_t>(STANDIN_QUEUE_CAPACITY));

    // The ring wraps: release some, hold more, and order is kept.
    Gate gate;
    ASSERT_EQ(gate.Fetch(10).size(), 10u);
    client->Queue(MakeRecords(70000, 10));
    std::vector<_PROCESS_INFO> all = gate.Fetch(STANDIN_QUEUE_CAPACITY);
    ASSERT_EQ(all.size(), static_cast<size_t>(STANDIN_QUEUE_CAPACITY));
    EXPECT_EQ(all.front().ProcessId, 11u);
    EXPECT_EQ(all[STANDIN_QUEUE_CAPACITY - 11].ProcessId, 99999u);
    EXPECT_EQ(all.back().ProcessId, 70009u);
}

TEST_F(ControlDevice, ResetClearsQueueLogFaultsAndEvent)
{
    Gate gate;
    auto event = MakeEvent();
    ASSERT_EQ(gate.Register(event.get()), 0u);
    gate.Send(IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0);
    ASSERT_EQ(gate.Register(event.get()), 0u);
    client->Queue(MakeRecords(1, 3));
    client->Refuse(IOCTL_DISPATCH_DONE, 3);
    client->Surplus(4, 5, 6);

    client->Reset();
    const standin::State state = client->GetState();
    EXPECT_EQ(state.queued, 0u);
    EXPECT_FALSE(state.eventRegistered);
    EXPECT_FALSE(state.eventSignalled);
    EXPECT_EQ(state.stopCount, 0u);
    EXPECT_TRUE(client->ReadLog().empty());
    EXPECT_EQ(gate.Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(gate.Count(), 0u);

    ResetEvent(event.get());
    client->Queue(MakeRecords(1, 1));
    EXPECT_FALSE(IsSignalled(event.get(), 200));
}

TEST_F(ControlDevice, UnknownControlCodesFail)
{
    auto ctl = OpenDevice(STANDIN_CTL_WIN32_NAME, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(ctl);
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(ctl.get(), IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), kNotAGateCode);
    // Not a gate request, so not logged.
    EXPECT_TRUE(client->ReadLog().empty());
}

// Every gate request can be refused, and the refusal lasts exactly its count.
class RefusedGateCode : public StandinTest, public ::testing::WithParamInterface<DWORD> {};

TEST_P(RefusedGateCode, FailsOnceThenSucceeds)
{
    const DWORD code = GetParam();
    Gate gate;
    client->Queue(MakeRecords(1, 1));
    auto event = MakeEvent();
    // A well-formed request of each code.
    uint32_t in = code == IOCTL_REGISTER_EVENT ? HandleValue(event.get()) : 42;
    const bool takesPid = code == IOCTL_REGISTER_EVENT || code == IOCTL_ALLOW_PROCESS || code == IOCTL_DENY_PROCESS;
    std::vector<unsigned char> out(code == IOCTL_GET_DISPATCH_COUNT ? 4 : code == IOCTL_GET_GRAY_LIST ? 524 : 0);
    auto send = [&] {
        return gate.Send(code, takesPid ? &in : nullptr, takesPid ? 4 : 0, out.empty() ? nullptr : out.data(),
                         static_cast<DWORD>(out.size()));
    };

    client->Refuse(code, 1);
    EXPECT_EQ(send(), kRefused);
    EXPECT_EQ(send(), 0u);

    const auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].code, code);
    EXPECT_EQ(log[0].status, kStatusUnsuccessful);
    EXPECT_EQ(log[0].bytesReturned, 0u);
    EXPECT_EQ(log[1].code, code);
    EXPECT_EQ(log[1].status, 0);
    EXPECT_EQ(log[1].bytesReturned, static_cast<uint32_t>(out.size()));
}

INSTANTIATE_TEST_SUITE_P(AllSeven, RefusedGateCode,
                         ::testing::Values(IOCTL_REGISTER_EVENT, IOCTL_GET_DISPATCH_COUNT, IOCTL_GET_GRAY_LIST,
                                           IOCTL_DISPATCH_DONE, IOCTL_ALLOW_PROCESS, IOCTL_DENY_PROCESS,
                                           IOCTL_STOP_MONITORING),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                             char name[16];
                             snprintf(name, sizeof(name), "Code%X", static_cast<unsigned>(info.param));
                             return std::string(name);
                         });

TEST_F(ControlDevice, LateArrivalsComeWhileACountOfZeroIsAnswered)
{
    Gate gate;
    auto event = MakeEvent();
    ASSERT_EQ(gate.Register(event.get()), 0u);
    const auto late = MakeRecords(900, 2);
    client->Queue(MakeRecords(1, 1));
    client->ArriveAfterIdle(late);
    ResetEvent(event.get());

    // A count that is not 0 leaves them waiting.
    EXPECT_EQ(gate.Count(), 1u);
    gate.Fetch(1);
    EXPECT_FALSE(IsSignalled(event.get()));
    // The answer 0 goes out, and with it they are held and signalled.
    EXPECT_EQ(gate.Count(), 0u);
    EXPECT_TRUE(IsSignalled(event.get(), 5000));
    const auto fetched = gate.Fetch(2);
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_TRUE(SameRecord(fetched[0], late[0]));
    EXPECT_TRUE(SameRecord(fetched[1], late[1]));
    // Only once.
    EXPECT_EQ(gate.Count(), 0u);
    EXPECT_EQ(client->GetState().queued, 0u);
}

TEST_F(ControlDevice, LateArrivalsRefuseBadSizesAndGoWithAReset)
{
    EXPECT_THROW(client->ArriveAfterIdle(MakeRecords(1, STANDIN_LATE_CAPACITY + 1)), std::runtime_error);
    auto ctl = OpenDevice(STANDIN_CTL_WIN32_NAME, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(ctl);
    const auto one = MakeRecords(1, 1);
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(ctl.get(), STANDIN_IOCTL_ARRIVE_AFTER_IDLE, const_cast<_PROCESS_INFO*>(one.data()),
                                 sizeof(_PROCESS_INFO) - 1, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), kBadParameter);

    Gate gate;
    client->ArriveAfterIdle(MakeRecords(5, 1));
    client->Reset();
    EXPECT_EQ(gate.Count(), 0u);
    EXPECT_EQ(client->GetState().queued, 0u);
}

}  // namespace
}  // namespace standin_test
