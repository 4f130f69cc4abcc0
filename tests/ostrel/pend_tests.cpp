// Requests that the driver pends (answers STATUS_PENDING and completes later):
// the library waits for each, so batches come out exactly as without, and a
// request that does not complete never holds Deinit for ever.
#include <windows.h>

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "gate_fixture.h"
#include "import_patch.h"
#include "wait.h"

using namespace gate_test;

namespace {

const int32_t kStatusCancelled = static_cast<int32_t>(0xC0000120);

// Waits until the driver has no pended request left, as after WaitUntilQuiet
// when the last count was itself pended.
void WaitUntilNonePended(standin::Client& client)
{
    EXPECT_TRUE(test_support::WaitUntil([&] { return client.GetState().pended == 0; }, 5000,
                                        "the pended requests to complete", 1));
}

// Waits until the driver holds one of the worker's requests.
::testing::AssertionResult WaitForPended(standin::Client& client, uint32_t n = 1)
{
    return test_support::WaitUntil([&] { return client.GetState().pended >= n; }, 5000,
                                   std::to_string(n) + " pended requests", 1);
}

struct Outcome {
    std::vector<Request> requests;
    std::vector<std::vector<uint32_t>> batches;
    std::vector<unsigned long> results;  // Init, Deinit
    size_t pended;                       // requests the driver answered STATUS_PENDING
};

std::vector<uint32_t> Pids(const Batch& b)
{
    return b.pids;
}

}  // namespace

class PendTest : public MonitorTest {
protected:
    // A monitoring run of two batches, the second record of the first denied.
    Outcome Run()
    {
        Recorder::Instance().Clear();
        Recorder::Instance().SetAction([](_CHECK_LIST_ENTRY** entries, unsigned long count) {
            if (count == 3) {
                entries[1]->Deny = true;
            }
        });
        client->ClearLog();
        Outcome out;
        out.results.push_back(Init(&Recorder::Callback));
        Queue({201, 202, 203});
        WaitUntilQuiet(*client);
        WaitUntilNonePended(*client);
        Queue({204});
        WaitUntilQuiet(*client);
        WaitUntilNonePended(*client);
        out.results.push_back(Deinit());
        std::vector<standin::LogEntry> log = client->ReadLog();
        out.requests = Requests(log);
        out.pended = 0;
        for (const standin::LogEntry& e : log) {
            out.pended += e.pended ? 1 : 0;
            EXPECT_EQ(0, e.status) << "request 0x" << std::hex << e.code << " failed";
        }
        for (const Batch& b : Recorder::Instance().Batches()) {
            out.batches.push_back(Pids(b));
        }
        return out;
    }
};

struct PendCase {
    const char* name;
    std::vector<uint32_t> codes;
    uint32_t delayMs;
    size_t pended;  // requests of the run that the driver pends
};

void PrintTo(const PendCase& c, std::ostream* os)
{
    *os << c.name;
}

class PendedKinds : public PendTest, public ::testing::WithParamInterface<PendCase> {};

TEST_P(PendedKinds, SameRequestsAndVerdictsAsWithout)
{
    const PendCase& c = GetParam();
    const Outcome plain = Run();
    ASSERT_EQ(0u, plain.pended);
    ASSERT_EQ((std::vector<unsigned long>{0, 0}), plain.results);

    client->Reset();
    WatchIdle(*client);
    for (uint32_t code : c.codes) {
        client->Pend(code, standin::Client::kPendEvery, c.delayMs);
    }
    const Outcome pended = Run();
    EXPECT_EQ(c.pended, pended.pended) << "the driver pended what it was told to";
    EXPECT_EQ(plain.requests, pended.requests);
    EXPECT_EQ(plain.batches, pended.batches);
    EXPECT_EQ(plain.results, pended.results);
}

namespace {

const std::vector<uint32_t> kAllCodes = {IOCTL_REGISTER_EVENT, IOCTL_GET_DISPATCH_COUNT, IOCTL_GET_GRAY_LIST,
                                         IOCTL_DISPATCH_DONE,  IOCTL_ALLOW_PROCESS,      IOCTL_DENY_PROCESS,
                                         IOCTL_STOP_MONITORING};

}  // namespace

// A run: allow (self), register; count, fetch, allow, deny, allow, done,
// count; count, fetch, allow, done, count; stop.
INSTANTIATE_TEST_SUITE_P(
    Pend, PendedKinds,
    ::testing::Values(PendCase{"Register", {IOCTL_REGISTER_EVENT}, 0, 1},
                      PendCase{"Count", {IOCTL_GET_DISPATCH_COUNT}, 0, 4},
                      PendCase{"Fetch", {IOCTL_GET_GRAY_LIST}, 0, 2}, PendCase{"Allow", {IOCTL_ALLOW_PROCESS}, 0, 4},
                      PendCase{"Deny", {IOCTL_DENY_PROCESS}, 0, 1}, PendCase{"Done", {IOCTL_DISPATCH_DONE}, 0, 2},
                      PendCase{"Stop", {IOCTL_STOP_MONITORING}, 0, 1}, PendCase{"EveryKindAtOnce", kAllCodes, 0, 15},
                      PendCase{"EveryKindLater", kAllCodes, 40, 15}),
    [](const ::testing::TestParamInfo<PendCase>& info) { return std::string(info.param.name); });

// A verdict that the driver completes only while Deinit waits: the batch is
// finished first, then the stop request follows.
TEST_F(PendTest, VerdictCompletedWhileDeinitWaitsFinishesTheBatch)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    client->Pend(IOCTL_ALLOW_PROCESS, 1, standin::Client::kHold);
    Queue({301, 302});
    ASSERT_TRUE(WaitForPended(*client));

    std::future<unsigned long> deinit = std::async(std::launch::async, [] { return Deinit(); });
    ASSERT_TRUE(WaitForWorkerSignal(*client)) << "Deinit has begun";
    EXPECT_EQ(std::future_status::timeout, deinit.wait_for(std::chrono::milliseconds(0)));
    EXPECT_EQ(1u, client->Release(IOCTL_ALLOW_PROCESS));
    EXPECT_EQ(0u, deinit.get());

    std::vector<standin::LogEntry> log = client->ReadLog();
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(301), Allow(302), Done(), StopMonitoring()}),
              Requests(log));
    for (const standin::LogEntry& e : log) {
        EXPECT_EQ(0, e.status);
    }
}

struct HeldCase {
    const char* name;
    uint32_t code;
    bool denySecond;
    std::vector<Request> expected;  // the held request last but one, cancelled; then the stop
};

void PrintTo(const HeldCase& c, std::ostream* os)
{
    *os << c.name;
}

class HeldUnderDeinit : public PendTest, public ::testing::WithParamInterface<HeldCase> {};

// The driver never completes the worker's request by itself. Deinit cancels
// it after its grace, the worker sends nothing more, and the stop follows.
TEST_P(HeldUnderDeinit, IsCancelledAndDeinitReturns)
{
    const HeldCase& c = GetParam();
    if (c.denySecond) {
        Recorder::Instance().SetAction([](_CHECK_LIST_ENTRY** entries, unsigned long count) {
            ASSERT_GE(count, 2u);
            entries[1]->Deny = true;
        });
    }
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    client->Pend(c.code, 1, standin::Client::kHold);
    Queue({401, 402});
    ASSERT_TRUE(WaitForPended(*client));

    const DWORD start = ::GetTickCount();
    EXPECT_EQ(0u, Deinit());
    const DWORD took = ::GetTickCount() - start;
    EXPECT_LT(took, 6000u) << "Deinit ends a request that never completes";

    std::vector<standin::LogEntry> log = client->ReadLog();
    EXPECT_EQ(c.expected, Requests(log));
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(kStatusCancelled, log[log.size() - 2].status) << "the held request was cancelled";
    EXPECT_EQ(0, log.back().status) << "the stop request was answered";
    EXPECT_EQ(0u, client->GetState().pended);

    // The next run starts afresh and answers what is still held.
    Recorder::Instance().SetAction(nullptr);
    client->ClearLog();
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    Queue({403});
    std::vector<Request> next = WaitUntilQuiet(*client);
    const std::vector<Request> allowed = OfCode(next, IOCTL_ALLOW_PROCESS);
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(Allow(403), allowed.back());
    EXPECT_EQ(0u, Deinit());
}

INSTANTIATE_TEST_SUITE_P(
    Pend, HeldUnderDeinit,
    ::testing::Values(
        HeldCase{"Count", IOCTL_GET_DISPATCH_COUNT, false, {Count(), StopMonitoring()}},
        HeldCase{"Fetch", IOCTL_GET_GRAY_LIST, false, {Count(), Fetch(), StopMonitoring()}},
        HeldCase{"Allow", IOCTL_ALLOW_PROCESS, false, {Count(), Fetch(), Allow(401), StopMonitoring()}},
        HeldCase{"Deny", IOCTL_DENY_PROCESS, true, {Count(), Fetch(), Allow(401), Deny(402), StopMonitoring()}},
        HeldCase{"Done",
                 IOCTL_DISPATCH_DONE,
                 false,
                 {Count(), Fetch(), Allow(401), Allow(402), Done(), StopMonitoring()}}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// Init's and Deinit's own requests have nobody to end their wait: they give up
// after a time-out, cancelled, and the export reports it.
TEST_F(PendTest, HeldRegistrationFailsInitAfterItsTimeOut)
{
    client->Pend(IOCTL_REGISTER_EVENT, 1, standin::Client::kHold);
    const DWORD start = ::GetTickCount();
    EXPECT_EQ(static_cast<unsigned long>(ERROR_OPERATION_ABORTED), Init(&Recorder::Callback));
    EXPECT_LT(::GetTickCount() - start, 10000u);
    std::vector<standin::LogEntry> log = client->ReadLog();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(kStatusCancelled, log[1].status);
    // Half set up: the device is open until Deinit.
    EXPECT_EQ(0u, Deinit());
    const std::vector<Request> sent = Requests(*client);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(StopMonitoring(), sent.back());
    EXPECT_EQ(0u, client->GetState().openHandles);
}

TEST_F(PendTest, HeldStopFailsDeinitAndKeepsTheDeviceForTheNext)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->Pend(IOCTL_STOP_MONITORING, 1, standin::Client::kHold);
    EXPECT_EQ(static_cast<unsigned long>(ERROR_OPERATION_ABORTED), Deinit());
    EXPECT_EQ(1u, client->GetState().openHandles) << "as after a refused stop";
    EXPECT_EQ(0u, Deinit());
    EXPECT_EQ(0u, client->GetState().openHandles);
    EXPECT_EQ(1u, client->GetState().stopCount);
}

namespace {

BOOL WINAPI IgnoredCancelIoEx(HANDLE, LPOVERLAPPED)
{
    return TRUE;
}

}  // namespace

// A driver that ignores cancellation, which the stand-in cannot be: the
// library's CancelIoEx is made to do nothing. The request is given up with
// its buffers kept; it completes into them when the device is closed.
TEST_F(PendTest, RequestThatNeverCompletesIsGivenUpAndDeinitReturns)
{
    test_support::ImportPatch noCancel(::GetModuleHandleW(L"ostrel.dll"), "kernel32.dll", "CancelIoEx",
                                       reinterpret_cast<const void*>(&IgnoredCancelIoEx));
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    client->Pend(IOCTL_GET_GRAY_LIST, 1, standin::Client::kHold);
    Queue({501, 502});
    ASSERT_TRUE(WaitForPended(*client));

    const DWORD start = ::GetTickCount();
    EXPECT_EQ(0u, Deinit());
    EXPECT_LT(::GetTickCount() - start, 8000u);
    std::vector<standin::LogEntry> log = client->ReadLog();
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), StopMonitoring()}), Requests(log));
    EXPECT_EQ(0u, client->GetState().openHandles);
    EXPECT_EQ(0u, client->GetState().pended) << "the close completed it, into the buffer kept for it";

    // The next run has requests of its own and answers what is still held.
    client->ClearLog();
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    Queue({503});
    std::vector<Request> next = WaitUntilQuiet(*client);
    const std::vector<Request> allowed = OfCode(next, IOCTL_ALLOW_PROCESS);
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(Allow(503), allowed.back());
    EXPECT_EQ(0u, Deinit());
}
