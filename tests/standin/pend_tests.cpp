// The pend fault: gate requests answered STATUS_PENDING and completed later,
// from the driver's timer, a release request, a cancel or the handle's close.
#include "request.h"
#include "support.h"

#include <cstring>
#include <stdexcept>

namespace standin_test {
namespace {

constexpr DWORD kRecord = sizeof(_PROCESS_INFO);
constexpr int32_t kStatusPending = 0x103;
constexpr int32_t kStatusCancelled = static_cast<int32_t>(0xC0000120);
// Long enough to see a request still pending, short enough for many cases.
constexpr DWORD kStillPendingMs = 200;
constexpr DWORD kCompletesMs = 5000;

struct Outcome {
    DWORD sent;
    DWORD error;
    DWORD bytes;
    std::vector<unsigned char> out;
    standin::State state;
    standin::LogEntry logged;
};

// The seven requests, each sent while the driver holds two records.
struct GateRequest {
    const char* name;
    DWORD code;
    DWORD outSize;
    bool passesHandle;  // input is the handle of a fresh event
    bool passesPid;
};

void PrintTo(const GateRequest& c, std::ostream* os)
{
    *os << c.name;
}

// The request's input: the given event's handle, a pid of the two queued
// records, or nothing.
std::vector<unsigned char> InputOf(const GateRequest& c, HANDLE event)
{
    if (c.passesHandle)
        return Bytes<uint32_t>(HandleValue(event));
    if (c.passesPid)
        return Bytes<uint32_t>(701);
    return {};
}

const GateRequest kSeven[] = {
    {"Register", IOCTL_REGISTER_EVENT, 0, true, false},
    {"Count", IOCTL_GET_DISPATCH_COUNT, 4, false, false},
    {"Fetch", IOCTL_GET_GRAY_LIST, 3 * kRecord, false, false},
    {"Done", IOCTL_DISPATCH_DONE, 0, false, false},
    {"Allow", IOCTL_ALLOW_PROCESS, 0, false, true},
    {"Deny", IOCTL_DENY_PROCESS, 0, false, true},
    {"Stop", IOCTL_STOP_MONITORING, 0, false, false},
};

class PendEachRequest : public StandinTest, public ::testing::WithParamInterface<GateRequest> {
protected:
    // Sends the request on a reset driver, pended with `delayMs` or not at all.
    Outcome Run(bool pend, uint32_t delayMs)
    {
        client->Reset();
        const GateRequest& c = GetParam();
        client->Queue(MakeRecords(700, 2));
        Gate gate;
        auto event = MakeEvent();
        if (pend)
            client->Pend(c.code, 1, delayMs);
        Outcome o;
        {
            Request r(gate.get(), c.code, InputOf(c, event.get()), c.outSize);
            o.sent = r.Sent();
            o.error = r.Finish(&o.bytes);
            o.out = r.Out();
        }
        o.state = client->GetState();
        const auto log = client->ReadLog();
        if (log.size() != 1)
            throw std::runtime_error("expected one logged request, got " + std::to_string(log.size()));
        o.logged = log[0];
        return o;
    }
};

TEST_P(PendEachRequest, CompletesLaterWithTheAnswerItHadAtOnce)
{
    for (uint32_t delay : {0u, 50u}) {
        SCOPED_TRACE("delay " + std::to_string(delay));
        const Outcome direct = Run(false, 0);
        const Outcome pended = Run(true, delay);
        EXPECT_EQ(direct.sent, 0u);
        EXPECT_EQ(pended.sent, static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_EQ(pended.error, direct.error);
        EXPECT_EQ(pended.bytes, direct.bytes);
        EXPECT_EQ(pended.out, direct.out);
        EXPECT_EQ(pended.state.queued, direct.state.queued);
        EXPECT_EQ(pended.state.eventRegistered, direct.state.eventRegistered);
        EXPECT_EQ(pended.state.stopCount, direct.state.stopCount);
        EXPECT_EQ(pended.state.pended, 0u);
        EXPECT_FALSE(direct.logged.pended);
        EXPECT_TRUE(pended.logged.pended);
        EXPECT_EQ(pended.logged.status, direct.logged.status);
        EXPECT_EQ(pended.logged.bytesReturned, direct.logged.bytesReturned);
    }
}

TEST_P(PendEachRequest, HeldUntilReleased)
{
    const GateRequest& c = GetParam();
    Gate gate;
    auto event = MakeEvent();
    client->Queue(MakeRecords(700, 2));
    client->Pend(c.code, 1, standin::Client::kHold);
    Request r(gate.get(), c.code, InputOf(c, event.get()), c.outSize);
    ASSERT_EQ(r.Sent(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(r.Completes(kStillPendingMs));
    EXPECT_EQ(client->GetState().pended, 1u);
    auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].pended);
    EXPECT_EQ(log[0].status, kStatusPending);

    EXPECT_EQ(client->Release(), 1u);
    DWORD bytes = 0;
    EXPECT_EQ(r.Finish(&bytes), 0u);
    EXPECT_EQ(bytes, c.code == IOCTL_GET_GRAY_LIST ? 2 * kRecord : c.outSize);
    EXPECT_EQ(client->GetState().pended, 0u);
    log = client->ReadLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 0);
    EXPECT_EQ(log[0].bytesReturned, bytes);
}

TEST_P(PendEachRequest, CancelCompletesAHeldRequestAsCancelledAndChangesNothing)
{
    const GateRequest& c = GetParam();
    Gate gate;
    auto event = MakeEvent();
    client->Queue(MakeRecords(700, 2));
    client->Pend(c.code, 1, standin::Client::kHold);
    Request r(gate.get(), c.code, InputOf(c, event.get()), c.outSize);
    ASSERT_EQ(r.Sent(), static_cast<DWORD>(ERROR_IO_PENDING));
    r.Cancel();
    DWORD bytes = 77;
    EXPECT_EQ(r.Finish(&bytes), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(bytes, 0u);
    const standin::State state = client->GetState();
    EXPECT_EQ(state.pended, 0u);
    EXPECT_EQ(state.queued, 2u);
    EXPECT_FALSE(state.eventRegistered);
    EXPECT_EQ(state.stopCount, 0u);
    const auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, kStatusCancelled);
    EXPECT_EQ(log[0].bytesReturned, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seven, PendEachRequest, ::testing::ValuesIn(kSeven),
                         [](const ::testing::TestParamInfo<GateRequest>& info) {
                             return std::string(info.param.name);
                         });

using Pend = StandinTest;

TEST_F(Pend, AHeldRequestIsAnsweredAsIfItCameWhenReleased)
{
    Gate gate;
    client->Pend(IOCTL_GET_DISPATCH_COUNT, 1, standin::Client::kHold);
    Request count(gate.get(), IOCTL_GET_DISPATCH_COUNT, {}, 4);
    ASSERT_EQ(count.Sent(), static_cast<DWORD>(ERROR_IO_PENDING));
    client->Queue(MakeRecords(1, 3));
    ASSERT_EQ(client->Release(IOCTL_GET_DISPATCH_COUNT), 1u);
    ASSERT_EQ(count.Finish(), 0u);
    uint32_t answer = 0;
    std::memcpy(&answer, count.Out().data(), sizeof(answer));
    EXPECT_EQ(answer, 3u);
}

TEST_F(Pend, ReleaseTakesTheGivenCodeOldestFirstUpToItsLimit)
{
    Gate gate;
    client->Pend(IOCTL_ALLOW_PROCESS, standin::Client::kPendEvery, standin::Client::kHold);
    client->Pend(IOCTL_DENY_PROCESS, standin::Client::kPendEvery, standin::Client::kHold);
    Request allow1(gate.get(), IOCTL_ALLOW_PROCESS, Bytes<uint32_t>(1), 0);
    Request deny(gate.get(), IOCTL_DENY_PROCESS, Bytes<uint32_t>(2), 0);
    Request allow2(gate.get(), IOCTL_ALLOW_PROCESS, Bytes<uint32_t>(3), 0);
    EXPECT_EQ(client->GetState().pended, 3u);

    EXPECT_EQ(client->Release(IOCTL_ALLOW_PROCESS, 1), 1u);
    EXPECT_TRUE(allow1.Completes(kCompletesMs));
    EXPECT_FALSE(deny.Completes(kStillPendingMs));
    EXPECT_FALSE(allow2.Completes(0));

    EXPECT_EQ(client->Release(IOCTL_DENY_PROCESS), 1u);
    EXPECT_TRUE(deny.Completes(kCompletesMs));
    EXPECT_FALSE(allow2.Completes(0));
    EXPECT_EQ(client->Release(), 1u);
    EXPECT_TRUE(allow2.Completes(kCompletesMs));
    EXPECT_EQ(client->Release(), 0u);
}

TEST_F(Pend, CountLimitsHowManyPend)
{
    Gate gate;
    client->Pend(IOCTL_DISPATCH_DONE, 2, 0);
    for (DWORD expected : {DWORD{ERROR_IO_PENDING}, DWORD{ERROR_IO_PENDING}, DWORD{0}}) {
        Request r(gate.get(), IOCTL_DISPATCH_DONE, {}, 0);
        EXPECT_EQ(r.Sent(), expected);
        EXPECT_EQ(r.Finish(), 0u);
    }
    client->Pend(IOCTL_DISPATCH_DONE, standin::Client::kPendEvery, 0);
    client->Pend(IOCTL_DISPATCH_DONE, 0, 0);
    Request r(gate.get(), IOCTL_DISPATCH_DONE, {}, 0);
    EXPECT_EQ(r.Sent(), 0u);
}

TEST_F(Pend, TimedRequestsCompleteByThemselvesInDueOrder)
{
    Gate gate;
    client->Pend(IOCTL_ALLOW_PROCESS, 1, 400);
    Request slow(gate.get(), IOCTL_ALLOW_PROCESS, Bytes<uint32_t>(1), 0);
    client->Pend(IOCTL_DENY_PROCESS, 1, 20);
    Request quick(gate.get(), IOCTL_DENY_PROCESS, Bytes<uint32_t>(2), 0);
    ASSERT_TRUE(quick.Completes(kCompletesMs));
    EXPECT_FALSE(slow.Completes(0));
    EXPECT_TRUE(slow.Completes(kCompletesMs));
    EXPECT_EQ(slow.Finish(), 0u);
    EXPECT_EQ(quick.Finish(), 0u);
}

TEST_F(Pend, ARefusedPendedRequestFailsWhenItCompletes)
{
    Gate gate;
    client->Refuse(IOCTL_GET_DISPATCH_COUNT, 1);
    client->Pend(IOCTL_GET_DISPATCH_COUNT, 1, 10);
    Request r(gate.get(), IOCTL_GET_DISPATCH_COUNT, {}, 4);
    ASSERT_EQ(r.Sent(), static_cast<DWORD>(ERROR_IO_PENDING));
    DWORD bytes = 77;
    EXPECT_EQ(r.Finish(&bytes), kRefused);
    EXPECT_EQ(bytes, 0u);
    const auto log = client->ReadLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, kStatusUnsuccessful);
}

TEST_F(Pend, ABlockingCallerWaitsForThePendedAnswer)
{
    auto sync = OpenDevice(KORVEL_DEVICE_PATH, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(sync);
    client->Queue(MakeRecords(1, 2));
    client->Pend(IOCTL_GET_DISPATCH_COUNT, 1, 100);
    uint32_t count = 0;
    DWORD bytes = 0;
    ASSERT_TRUE(
        DeviceIoControl(sync.get(), IOCTL_GET_DISPATCH_COUNT, nullptr, 0, &count, sizeof(count), &bytes, nullptr));
    EXPECT_EQ(bytes, sizeof(count));
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(client->ReadLog().at(0).pended);
}

TEST_F(Pend, ResetCancelsHeldRequests)
{
    Gate gate;
    client->Pend(IOCTL_DISPATCH_DONE, 1, standin::Client::kHold);
    Request r(gate.get(), IOCTL_DISPATCH_DONE, {}, 0);
    ASSERT_EQ(r.Sent(), static_cast<DWORD>(ERROR_IO_PENDING));
    client->Reset();
    EXPECT_EQ(r.Finish(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(client->GetState().pended, 0u);
}

TEST_F(Pend, ClosingTheHandleEndsItsHeldRequests)
{
    auto gate = std::make_unique<Gate>();
    client->Pend(IOCTL_DISPATCH_DONE, 1, standin::Client::kHold);
    auto event = MakeEvent();
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD bytes = 0;
    ASSERT_FALSE(DeviceIoControl(gate->get(), IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0, &bytes, &overlapped));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    gate.reset();
    EXPECT_TRUE(IsSignalled(event.get(), kCompletesMs));
    EXPECT_TRUE(WaitUntil([&] { return client->GetState().pended == 0; }, kCompletesMs, "no pended request"));
}

// The fault's own argument checks.
TEST_F(Pend, RejectsCodesAndDelaysOutsideTheProtocol)
{
    EXPECT_THROW(client->Pend(0x226008, 1, 0), std::runtime_error);
    EXPECT_THROW(client->Pend(STANDIN_IOCTL_RESET, 1, 0), std::runtime_error);
    EXPECT_THROW(client->Pend(IOCTL_DISPATCH_DONE, 1, STANDIN_PEND_DELAY_MAX + 1), std::runtime_error);
    EXPECT_NO_THROW(client->Pend(IOCTL_DISPATCH_DONE, 1, STANDIN_PEND_DELAY_MAX));
    EXPECT_THROW(client->Release(0x226008), std::runtime_error);
}

}  // namespace
}  // namespace standin_test
