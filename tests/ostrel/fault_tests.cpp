// Failures that the monitor's worker meets on its own: the host survives,
// the worker does not spin, and it recovers once the fault has passed.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "gate_fixture.h"

using namespace gate_test;

struct FaultCase {
    const char* name;
    std::function<void(standin::Client&)> inject;
    std::vector<_PROCESS_INFO> held;
    std::vector<Request> expected;  // up to the worker going back to sleep
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

class PassingFault : public MonitorTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PassingFault, WorkerRecoversAndGoesOn)
{
    const FaultCase& c = GetParam();
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    c.inject(*client);
    client->Queue(c.held);
    EXPECT_EQ(c.expected, WaitUntilQuiet(*client));

    // Monitoring goes on.
    client->ClearLog();
    Queue({999});
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(999), Done(), Count()}), WaitUntilQuiet(*client));

    DWORD start = ::GetTickCount();
    EXPECT_EQ(0u, Deinit());
    EXPECT_LT(::GetTickCount() - start, 2000u) << "Deinit returns promptly";
}

namespace {

std::vector<_PROCESS_INFO> WithEmptyPath(std::vector<_PROCESS_INFO> records, size_t index)
{
    records[index].ImagePath[0] = L'\0';
    return records;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Worker, PassingFault,
                         ::testing::Values(FaultCase{"RefusedCount",
                                                     [](standin::Client& c) { c.Refuse(IOCTL_GET_DISPATCH_COUNT, 1); },
                                                     HeldRecords({1, 2}),
                                                     {Count(), Count(), Fetch(), Allow(1), Allow(2), Done(), Count()}},
                                           FaultCase{"RefusedFetch",
                                                     [](standin::Client& c) { c.Refuse(IOCTL_GET_GRAY_LIST, 1); },
                                                     HeldRecords({1, 2}),
                                                     {Count(), Fetch(), Count(), Fetch(), Allow(1), Allow(2), Done(),
                                                      Count()}},
                                           FaultCase{"RefusedDone",
                                                     [](standin::Client& c) { c.Refuse(IOCTL_DISPATCH_DONE, 1); },
                                                     HeldRecords({1, 2}),
                                                     {Count(), Fetch(), Allow(1), Allow(2), Done(), Count()}},
                                           // Refused verdicts are absorbed inside the batch.
                                           FaultCase{"RefusedVerdict",
                                                     [](standin::Client& c) { c.Refuse(IOCTL_ALLOW_PROCESS, 1); },
                                                     HeldRecords({1, 2}),
                                                     {Count(), Fetch(), Allow(1), Allow(2), Done(), Count()}},
                                           // Verdicts up to the bad record, none after it, no batch-done.
                                           FaultCase{"EmptyImagePath",
                                                     [](standin::Client&) {},
                                                     WithEmptyPath(HeldRecords({1, 2, 3}), 1),
                                                     {Count(), Fetch(), Allow(1), Count()}},
                                           // Counts past what one batch asks for: the batch is what the capped
                                           // fetch returns. count * 524 does not fit in 32 bits.
                                           FaultCase{"CountOverflowsTheBuffer",
                                                     [](standin::Client& c) { c.Surplus(0xFFFFFFFEu, 0, 1); },
                                                     HeldRecords({1}),
                                                     {Count(), Fetch(), Allow(1), Done(), Count()}},
                                           // fits, but 2 GB cannot be had by a 32-bit process.
                                           FaultCase{"CountCannotBeAllocated",
                                                     [](standin::Client& c) { c.Surplus(4000000, 0, 1); },
                                                     HeldRecords({1}),
                                                     {Count(), Fetch(), Allow(1), Done(), Count()}}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// One batch asks for at most this many records, 2 MB.
constexpr uint32_t kBatchCap = 4096;

std::vector<standin::LogEntry> Fetches(const std::vector<standin::LogEntry>& log)
{
    std::vector<standin::LogEntry> out;
    for (const standin::LogEntry& e : log) {
        if (e.code == IOCTL_GET_GRAY_LIST) {
            out.push_back(e);
        }
    }
    return out;
}

class CountPastTheCap : public MonitorTest, public ::testing::WithParamInterface<uint32_t> {};

// A driver's count is not taken at its word: a count past the cap asks for
// the cap's worth, and what comes back is the batch.
TEST_P(CountPastTheCap, FetchAsksForNoMoreThanTheCap)
{
    const uint32_t count = GetParam();
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    client->Surplus(count - 1, 0, 1);
    Queue({31});
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(31), Done(), Count()}), WaitUntilQuiet(*client));
    const std::vector<standin::LogEntry> fetches = Fetches(client->ReadLog());
    ASSERT_EQ(1u, fetches.size());
    EXPECT_EQ(kBatchCap * sizeof(_PROCESS_INFO), fetches[0].outputSize);
    const std::vector<Batch> batches = Recorder::Instance().Batches();
    ASSERT_EQ(1u, batches.size());
    EXPECT_EQ(std::vector<uint32_t>{31}, batches[0].pids);
    EXPECT_EQ(0u, Deinit());
}

INSTANTIATE_TEST_SUITE_P(Worker, CountPastTheCap, ::testing::Values(kBatchCap + 1, 1000000u, 0xFFFFFFFFu),
                         [](const ::testing::TestParamInfo<uint32_t>& info) { return std::to_string(info.param); });

// Held past the cap: the first batch takes the cap's worth, the next the rest.
TEST_F(MonitorTest, RecordsPastTheCapComeInTheNextBatch)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    std::vector<uint32_t> pids;
    for (uint32_t i = 0; i < kBatchCap + 3; ++i) {
        pids.push_back(100000 + i);
    }
    Queue(pids);
    const std::vector<Request> requests = WaitUntilQuiet(*client, 60000);
    EXPECT_EQ(kBatchCap + 3, OfCode(requests, IOCTL_ALLOW_PROCESS).size());
    EXPECT_EQ(2u, OfCode(requests, IOCTL_DISPATCH_DONE).size());

    const std::vector<standin::LogEntry> fetches = Fetches(client->ReadLog());
    ASSERT_EQ(2u, fetches.size());
    EXPECT_EQ(kBatchCap * sizeof(_PROCESS_INFO), fetches[0].outputSize);
    EXPECT_EQ(kBatchCap * sizeof(_PROCESS_INFO), fetches[0].bytesReturned);
    EXPECT_EQ(3 * sizeof(_PROCESS_INFO), fetches[1].outputSize);
    EXPECT_EQ(3 * sizeof(_PROCESS_INFO), fetches[1].bytesReturned);

    const std::vector<Batch> batches = Recorder::Instance().Batches();
    ASSERT_EQ(2u, batches.size());
    EXPECT_EQ(std::vector<uint32_t>(pids.begin(), pids.begin() + kBatchCap), batches[0].pids);
    EXPECT_EQ(std::vector<uint32_t>(pids.begin() + kBatchCap, pids.end()), batches[1].pids);
    EXPECT_EQ(0u, Deinit());
}

// After each refused count the worker pauses before it asks again, 50 ms
// and then twice as long each time, as the driver's arrival stamps show;
// the first answered count ends the faults and the batch goes through.
TEST_F(MonitorTest, RefusedCountsArePausedAfterEachLongerThanBefore)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    client->Refuse(IOCTL_GET_DISPATCH_COUNT, 3);
    Queue({5});
    EXPECT_EQ((std::vector<Request>{Count(), Count(), Count(), Count(), Fetch(), Allow(5), Done(), Count()}),
              WaitUntilQuiet(*client));
    const std::vector<standin::LogEntry> log = client->ReadLog();
    ASSERT_GE(log.size(), 4u);
    for (size_t i = 0; i < 3; ++i)
        ASSERT_NE(0, log[i].status) << "count " << i << " was refused";
    ASSERT_EQ(0, log[3].status);
    // The stamps are 100 ns units; a wait may end up to a clock tick early.
    const uint64_t pauses[] = {50, 100, 200};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const uint64_t gapMs = (log[i + 1].time100ns - log[i].time100ns) / 10000;
        EXPECT_GE(gapMs + 16, pauses[i]) << "paused before asking again";
    }
    ASSERT_EQ(1u, Recorder::Instance().Batches().size());
}

TEST_F(MonitorTest, LastingFaultDoesNotSpinAndDeinitStillReturns)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    client->Refuse(IOCTL_GET_DISPATCH_COUNT, 1000000);
    Queue({7});

    FILETIME created, exited, kernelBefore, userBefore, kernelAfter, userAfter;
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernelBefore, &userBefore);
    ::Sleep(2000);
    ::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernelAfter, &userAfter);

    size_t counts = OfCode(Requests(*client), IOCTL_GET_DISPATCH_COUNT).size();
    EXPECT_GE(counts, 2u) << "the worker retries";
    EXPECT_LE(counts, 20u) << "the worker backs off instead of spinning";
    auto ticks = [](const FILETIME& f) { return (static_cast<ULONGLONG>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    ULONGLONG cpu100ns = (ticks(kernelAfter) - ticks(kernelBefore)) + (ticks(userAfter) - ticks(userBefore));
    EXPECT_LT(cpu100ns, 5000000u) << "under 0.5 s of CPU in 2 s";

    DWORD start = ::GetTickCount();
    EXPECT_EQ(0u, Deinit());
    EXPECT_LT(::GetTickCount() - start, 2000u) << "Deinit ends the back-off";
    const std::vector<Request> sent = Requests(*client);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(StopMonitoring(), sent.back());

    // Once the fault has passed, the process still held gets its verdict.
    client->Refuse(IOCTL_GET_DISPATCH_COUNT, 0);
    client->ClearLog();
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    WaitUntilQuiet(*client);
    EXPECT_EQ((std::vector<Request>{Allow(::GetCurrentProcessId()), Allow(7)}),
              OfCode(Requests(*client), IOCTL_ALLOW_PROCESS));
}
