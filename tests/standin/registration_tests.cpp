// The one registration belongs to the open that made it: while it lasts,
// the gate answers that open alone, and its verdicts only for what it fetched.
#include "support.h"
#include "tool_run.h"

namespace standin_test {
namespace {

using test_support::GateRequestRun;
using test_support::SendFromAnotherProcess;

constexpr DWORD kBusy = ERROR_BUSY;  // STATUS_DEVICE_BUSY
constexpr int32_t kStatusDeviceBusy = static_cast<int32_t>(0x80000011);
constexpr int32_t kStatusNotFound = static_cast<int32_t>(0xC0000225);
constexpr DWORD kCloseArrivesMs = 5000;
constexpr DWORD kRecord = sizeof(_PROCESS_INFO);
constexpr DWORD kNotFetched = ERROR_NOT_FOUND;  // STATUS_NOT_FOUND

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
    EXPECT_TRUE(
        WaitUntil([&] { return !client->GetState().eventRegistered; }, kCloseArrivesMs, "the registration's end"));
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
        EXPECT_EQ(other.Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0), kBusy);
    }
    // A request after the close: by then Wine has delivered it.
    Gate later;
    EXPECT_EQ(later.Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0), kBusy);
    EXPECT_TRUE(client->GetState().eventRegistered);
    client->Queue(MakeRecords(1, 1));
    EXPECT_TRUE(IsSignalled(event.get(), 5000));
}

TEST_F(Registration, TheEventMustGrantModifyState)
{
    Gate gate;
    auto event = MakeEvent();
    HANDLE waitOnly = nullptr;
    ASSERT_TRUE(
        DuplicateHandle(GetCurrentProcess(), event.get(), GetCurrentProcess(), &waitOnly, SYNCHRONIZE, FALSE, 0));
    handles::UniqueKernelHandle owned(waitOnly);
    EXPECT_EQ(gate.Register(owned.get()), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(client->GetState().eventRegistered);
}

// Each gate request of a second process while this one is registered.
struct Intrusion {
    const char* name;
    DWORD code;
    bool hasInput;  // a pid this process fetched, or a handle value
    DWORD outSize;
};

void PrintTo(const Intrusion& c, std::ostream* os)
{
    *os << c.name;
}

const Intrusion kIntrusions[] = {
    {"Register", IOCTL_REGISTER_EVENT, true, 0},
    {"Count", IOCTL_GET_DISPATCH_COUNT, false, 4},
    {"Fetch", IOCTL_GET_GRAY_LIST, false, 3 * kRecord},
    {"Done", IOCTL_DISPATCH_DONE, false, 0},
    {"Allow", IOCTL_ALLOW_PROCESS, true, 0},
    {"Deny", IOCTL_DENY_PROCESS, true, 0},
    {"Stop", IOCTL_STOP_MONITORING, false, 0},
};

class AnotherProcess : public StandinTest, public ::testing::WithParamInterface<Intrusion> {};

TEST_P(AnotherProcess, IsRefusedChangesNothingAndIsLogged)
{
    const Intrusion& c = GetParam();
    Gate monitor;
    auto event = MakeEvent();
    ASSERT_EQ(monitor.Register(event.get()), 0u);
    client->Queue(MakeRecords(801, 3));
    ASSERT_EQ(monitor.Fetch(2).size(), 2u);
    // Armed for the monitor's next request of the code: the refused one must not use it.
    client->Refuse(c.code, 1);
    client->ClearLog();

    const uint32_t input = 801;
    const GateRequestRun other = SendFromAnotherProcess(c.code, c.hasInput ? &input : nullptr, c.outSize);
    EXPECT_EQ(other.error, kBusy);
    EXPECT_EQ(other.bytes, 0u);
    const auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, c.code);
    EXPECT_EQ(log[0].clientPid, other.pid);
    EXPECT_EQ(log[0].status, kStatusDeviceBusy);
    EXPECT_EQ(log[0].bytesReturned, 0u);
    EXPECT_FALSE(log[0].fromRegistrant);

    const standin::State state = client->GetState();
    EXPECT_EQ(state.queued, 1u);
    EXPECT_TRUE(state.eventRegistered);
    EXPECT_EQ(state.stopCount, 0u);
    EXPECT_EQ(state.pended, 0u);
    // The fault is still armed, the monitor's batch is its own, and the
    // registration is still the monitor's.
    std::vector<unsigned char> out(c.outSize);
    const uint32_t value = c.code == IOCTL_REGISTER_EVENT ? HandleValue(event.get()) : input;
    EXPECT_EQ(monitor.Send(c.code, c.hasInput ? &value : nullptr, c.hasInput ? sizeof(value) : 0,
                           out.empty() ? nullptr : out.data(), c.outSize),
              kRefused);
    EXPECT_EQ(monitor.SendPid(IOCTL_ALLOW_PROCESS, 801), 0u);
    EXPECT_EQ(monitor.Send(IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(client->GetState().stopCount, 1u);
}

INSTANTIATE_TEST_SUITE_P(Seven, AnotherProcess, ::testing::ValuesIn(kIntrusions),
                         [](const ::testing::TestParamInfo<Intrusion>& info) { return std::string(info.param.name); });

TEST_F(Registration, VerdictsCountOnlyForWhatTheRegisteredOpenFetchedLast)
{
    Gate monitor;
    auto event = MakeEvent();
    ASSERT_EQ(monitor.Register(event.get()), 0u);
    EXPECT_EQ(monitor.SendPid(IOCTL_ALLOW_PROCESS, 901), kNotFetched) << "nothing fetched yet";
    client->Queue(MakeRecords(901, 3));
    ASSERT_EQ(monitor.Fetch(2).size(), 2u);
    EXPECT_EQ(monitor.SendPid(IOCTL_ALLOW_PROCESS, 903), kNotFetched) << "held, but not fetched";
    EXPECT_EQ(monitor.SendPid(IOCTL_DENY_PROCESS, 4242), kNotFetched) << "never held";
    EXPECT_EQ(monitor.SendPid(IOCTL_DENY_PROCESS, 902), 0u);
    EXPECT_EQ(monitor.SendPid(IOCTL_ALLOW_PROCESS, 901), 0u);
    ASSERT_EQ(monitor.Fetch(2).size(), 1u);
    EXPECT_EQ(monitor.SendPid(IOCTL_ALLOW_PROCESS, 901), kNotFetched) << "of the batch before";
    EXPECT_EQ(monitor.SendPid(IOCTL_ALLOW_PROCESS, 903), 0u);
    EXPECT_TRUE(monitor.Fetch(2).empty());
    EXPECT_EQ(monitor.SendPid(IOCTL_ALLOW_PROCESS, 903), kNotFetched) << "an empty fetch is a batch too";

    const auto log = client->ReadLog();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1].code, static_cast<uint32_t>(IOCTL_ALLOW_PROCESS));
    EXPECT_EQ(log[1].status, kStatusNotFound);
    EXPECT_TRUE(log[1].fromRegistrant);

    // Once monitoring has ended, any open may answer again, as before it began.
    ASSERT_EQ(monitor.Send(IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0), 0u);
    EXPECT_EQ(monitor.SendPid(IOCTL_ALLOW_PROCESS, 4242), 0u);
    Gate other;
    EXPECT_EQ(other.SendPid(IOCTL_DENY_PROCESS, 4242), 0u);
}

TEST_F(Registration, TheLogTellsTheRegisteredOpensRequests)
{
    Gate monitor;
    Gate other;
    auto event = MakeEvent();
    ASSERT_EQ(monitor.Count(), 0u);
    ASSERT_EQ(monitor.Register(event.get()), 0u);
    ASSERT_EQ(monitor.Count(), 0u);
    ASSERT_EQ(other.Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0), kBusy);
    ASSERT_EQ(monitor.Send(IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0), 0u);
    ASSERT_EQ(monitor.Count(), 0u);
    std::vector<bool> fromRegistrant;
    for (const standin::LogEntry& e : client->ReadLog())
        fromRegistrant.push_back(e.fromRegistrant);
    // count, register (not yet), count, another's done, stop (the registrant's), count (no more)
    EXPECT_EQ(fromRegistrant, (std::vector<bool>{false, false, true, false, true, false}));
}

}  // namespace
}  // namespace standin_test
