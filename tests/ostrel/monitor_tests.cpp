// Init, Deinit and the batches, through the real ostrel.dll and the stand-in
// driver loaded as a kernel service.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "gate_fixture.h"
#include "import_patch.h"

using namespace gate_test;

namespace {

std::vector<Request> Concat(std::vector<Request> a, const std::vector<Request>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Request> InitRequests()
{
    return {Allow(::GetCurrentProcessId()), Register()};
}

bool EndsWith(const std::vector<Request>& r, const Request& last)
{
    return !r.empty() && r.back() == last;
}

}  // namespace

// GetProcAddress matches a name exactly, so the decorated stdcall forms must not resolve: a host
// that looks up "Init" depends on the plain export.
TEST(Exports, SevenPlainStdcallNames)
{
    HMODULE ostrel = ::GetModuleHandleW(L"ostrel.dll");
    ASSERT_NE(nullptr, ostrel);
    for (const char* name : {"Init", "Deinit", "Install", "Start", "Stop", "Uninstall", "GetStatus"}) {
        EXPECT_NE(nullptr, ::GetProcAddress(ostrel, name)) << name;
    }
    for (const char* name : {"_Init@4", "Init@4", "_GetStatus@4", "GetStatus@4", "Deinit@0"}) {
        EXPECT_EQ(nullptr, ::GetProcAddress(ostrel, name)) << name;
    }
}

TEST_F(MonitorTest, InitAllowsTheHostThenRegistersTheEvent)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    std::vector<standin::LogEntry> log = client->ReadLog();
    ASSERT_EQ(2u, log.size());
    EXPECT_EQ(InitRequests(), Requests(log));
    // Both inputs are 4 bytes: the pid, and the event's handle passed as a 32-bit value.
    EXPECT_EQ(4u, log[0].inputSize);
    EXPECT_EQ(4u, log[1].inputSize);
    EXPECT_EQ(0u, log[1].outputSize);
    for (const standin::LogEntry& e : log) {
        EXPECT_EQ(::GetCurrentProcessId(), e.clientPid);
    }
    // The worker sleeps until the driver signals: the event it waits on is
    // reset, and one wake-up with nothing held costs exactly one count.
    standin::State state = client->GetState();
    EXPECT_TRUE(state.eventRegistered);
    EXPECT_FALSE(state.eventSignalled);
    Queue({});
    // The log was not cleared after Init, so its two requests still stand in front of the count.
    EXPECT_EQ(Concat(InitRequests(), {Count()}), WaitUntilQuiet(*client));

    ASSERT_EQ(0u, Deinit());
    // The idle worker adds no count of its own when Deinit wakes it: the stop directly follows the
    // one count from before.
    EXPECT_EQ(Concat(InitRequests(), {Count(), StopMonitoring()}), Requests(*client));
    EXPECT_FALSE(client->GetState().eventRegistered);
}

// The length of denyBytes also sets how many records are queued, so the null callback case fills
// it too, although nothing stores those bytes.
struct VerdictCase {
    const char* name;
    std::vector<unsigned char> denyBytes;  // stored by the callback, one per entry
    bool nullCallback;
};

void PrintTo(const VerdictCase& c, std::ostream* os)
{
    *os << c.name;
}

class Verdicts : public MonitorTest, public ::testing::WithParamInterface<VerdictCase> {};

// Runs one batch from the signal to the count of 0 and compares the whole exchange. The recorder
// then shows what the callback was given, and the raw log shows the size of the fetch buffer.
TEST_P(Verdicts, SentInRecordOrderThenDoneThenCountAgain)
{
    const VerdictCase& c = GetParam();
    // The pids are unsorted, so a reordering would show, and the second is the largest 32-bit
    // value. The resize cuts the list to the case's length: three bytes leave 101, 4294967295 and
    // 7. A case may have at most four bytes, as a longer one would append pids of 0.
    std::vector<uint32_t> pids = {101, 4294967295u, 7, 3000};
    pids.resize(c.denyBytes.size());
    std::vector<unsigned char> bytes = c.denyBytes;
    Recorder::Instance().SetAction([bytes](_CHECK_LIST_ENTRY** entries, unsigned long count) {
        ASSERT_LE(count, bytes.size()) << "no more entries than records queued";
        for (unsigned long i = 0; i < count; ++i) {
            // Deny is reached as a raw byte because an assignment to a bool would turn 2 or 0x80
            // into 1, and the case for other nonzero bytes would test nothing.
            EXPECT_EQ(0, *reinterpret_cast<unsigned char*>(&entries[i]->Deny)) << "Deny is false on entry";
            *reinterpret_cast<unsigned char*>(&entries[i]->Deny) = bytes[i];
        }
    });
    ASSERT_EQ(0u, Init(c.nullCallback ? nullptr : &Recorder::Callback));
    client->ClearLog();
    Queue(pids);

    std::vector<Request> expected = {Count(), Fetch()};
    for (size_t i = 0; i < pids.size(); ++i) {
        // A null callback allows everything, even where the case lists a 1. Otherwise any nonzero
        // byte denies: {2, 0x80, 0xFF, 0} gives three denials and one allow.
        bool deny = !c.nullCallback && c.denyBytes[i] != 0;
        expected.push_back(deny ? Deny(pids[i]) : Allow(pids[i]));
    }
    expected.push_back(Done());
    expected.push_back(Count());
    EXPECT_EQ(expected, WaitUntilQuiet(*client));

    std::vector<Batch> batches = Recorder::Instance().Batches();
    if (c.nullCallback) {
        EXPECT_TRUE(batches.empty());
    } else {
        ASSERT_EQ(1u, batches.size());
        EXPECT_EQ(pids, batches[0].pids);
        ASSERT_EQ(pids.size(), batches[0].paths.size());
        for (size_t i = 0; i < pids.size(); ++i) {
            EXPECT_EQ(ImagePathFor(pids[i]), batches[0].paths[i]);
        }
        EXPECT_NE(::GetCurrentThreadId(), batches[0].threadId) << "callback runs on the worker";
    }
    std::vector<standin::LogEntry> log = client->ReadLog();
    // The log was cleared after Init, so entry 0 is the count and entry 1 the fetch. The size
    // check guards the index below.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(pids.size() * sizeof(_PROCESS_INFO), log[1].outputSize) << "room for the counted records";
}

INSTANTIATE_TEST_SUITE_P(
    Batches, Verdicts,
    ::testing::Values(VerdictCase{"AllAllowed", {0, 0, 0}, false}, VerdictCase{"SecondOfThreeDenied", {0, 1, 0}, false},
                      VerdictCase{"AnyNonZeroByteDenies", {2, 0x80, 0xFF, 0}, false},
                      VerdictCase{"SingleDenied", {1}, false}, VerdictCase{"NullCallbackAllowsAll", {1, 1, 1}, true}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// The callback flags the second entry and then throws. The flag already written still counts, the
// untouched entries are allowed, and the batch is closed with done as usual.
TEST_F(MonitorTest, ThrowingCallbackIsCaughtAndItsFlagsStand)
{
    Recorder::Instance().SetAction([](_CHECK_LIST_ENTRY** entries, unsigned long count) {
        ASSERT_EQ(3u, count);
        entries[1]->Deny = true;
        throw std::runtime_error("thrown in the test program");
    });
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    Queue({11, 12, 13});
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(11), Deny(12), Allow(13), Done(), Count()}),
              WaitUntilQuiet(*client));

    // Monitoring goes on with the next batch.
    Recorder::Instance().SetAction(nullptr);
    client->ClearLog();
    Queue({14});
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(14), Done(), Count()}), WaitUntilQuiet(*client));
    // The batch whose callback threw was recorded as well, so both batches are there.
    EXPECT_EQ(2u, Recorder::Instance().Batches().size());
}

// The parameter is the number of bytes that the fetch returns, from two whole records up to one
// byte less than three.
class ShortFetch : public MonitorTest, public ::testing::WithParamInterface<uint32_t> {};

// The stand-in counts 3 but returns 2 whole records and part of a third.
TEST_P(ShortFetch, OnlyWholeRecordsGetVerdicts)
{
    const uint32_t bytes = GetParam();
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    client->Surplus(1, bytes - 2 * sizeof(_PROCESS_INFO), 1);
    Queue({21, 22});
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(21), Allow(22), Done(), Count()}), WaitUntilQuiet(*client));
    std::vector<standin::LogEntry> log = client->ReadLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(3 * sizeof(_PROCESS_INFO), log[1].outputSize);
    EXPECT_EQ(bytes, log[1].bytesReturned);
    std::vector<Batch> batches = Recorder::Instance().Batches();
    ASSERT_EQ(1u, batches.size());
    EXPECT_EQ((std::vector<uint32_t>{21, 22}), batches[0].pids);
}

INSTANTIATE_TEST_SUITE_P(Batches, ShortFetch, ::testing::Values(1048u, 1049u, 1310u, 1571u));

TEST_F(MonitorTest, LessThanOneWholeRecordShowsNothingButEndsTheBatch)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    // The count says 1 although nothing is queued, and the fetch returns 100 bytes, too few for a
    // record. The driver must still be told that the batch is done.
    client->Surplus(1, 100, 1);
    Queue({});  // signals with nothing held
    std::vector<Request> requests = WaitUntilQuiet(*client);
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Done(), Count()}), requests);
    EXPECT_TRUE(Recorder::Instance().Batches().empty()) << "no callback for an empty batch";
}

TEST_F(MonitorTest, CountOfZeroSendsNothingElseAndSleeps)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    Queue({});
    EXPECT_EQ((std::vector<Request>{Count()}), WaitUntilQuiet(*client));
    EXPECT_FALSE(client->GetState().eventSignalled) << "a count of 0 resets the event";
    // The next signal wakes it again.
    Queue({31});
    EXPECT_EQ((std::vector<Request>{Count(), Count(), Fetch(), Allow(31), Done(), Count()}), WaitUntilQuiet(*client));
}

TEST_F(MonitorTest, HeldProcessesLeftAfterABatchAreAskedForAtOnce)
{
    // The stand-in returns at most what the count said; a second signal while
    // the callback runs leaves more held, and the worker asks again at once.
    TestEvent inCallback, release;
    Recorder::Instance().SetAction([&](_CHECK_LIST_ENTRY**, unsigned long) {
        inCallback.Set();
        release.Wait(5000);
    });
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    Queue({41});
    ASSERT_TRUE(inCallback.Wait(5000));
    Queue({42, 43});
    release.Set();
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(41), Done(), Count(), Fetch(), Allow(42), Allow(43), Done(),
                                    Count()}),
              WaitUntilQuiet(*client));
}

TEST_F(MonitorTest, DeinitWithoutInitAndTwiceSendsNothingMore)
{
    // With no run to end, Deinit succeeds and sends nothing. The same holds for the second of the
    // two calls below, so the log ends with a single stop.
    EXPECT_EQ(0u, Deinit());
    EXPECT_TRUE(Requests(*client).empty());
    ASSERT_EQ(0u, Init(nullptr));
    EXPECT_EQ(0u, Deinit());
    EXPECT_EQ(0u, Deinit());
    EXPECT_EQ(Concat(InitRequests(), {StopMonitoring()}), Requests(*client));
    EXPECT_EQ(0u, client->GetState().openHandles);
}

TEST_F(MonitorTest, DeinitWaitsForABlockedCallbackAndStopsLast)
{
    TestEvent inCallback, release;
    Recorder::Instance().SetAction([&](_CHECK_LIST_ENTRY** entries, unsigned long) {
        inCallback.Set();
        release.Wait(10000);
        // Set after the release, while Deinit is already waiting: the verdict for 51 must still be
        // a denial, which shows that the batch was finished and not cut short.
        entries[0]->Deny = true;
    });
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    Queue({51, 52});
    ASSERT_TRUE(inCallback.Wait(5000));

    std::atomic<bool> deinitReturned(false);
    // A second thread has to release the callback, because Deinit blocks this one until the worker
    // is done. Releasing before Deinit has signalled would let the batch end early and prove
    // nothing about the wait.
    std::thread releaser([&] {
        // Deinit signals the worker's event first, then waits for the batch.
        EXPECT_TRUE(WaitForWorkerSignal(*client)) << "Deinit never signalled the worker";
        EXPECT_FALSE(deinitReturned.load()) << "Deinit returned while the callback ran";
        release.Set();
    });
    EXPECT_EQ(0u, Deinit());
    deinitReturned = true;
    // The thread uses locals of this test by reference, so it has to end before they go.
    releaser.join();
    // The batch is finished, the worker does not ask again, the stop comes last.
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Deny(51), Allow(52), Done(), StopMonitoring()}),
              Requests(*client));
}

// A refused stop ends the worker but keeps the device handle, and the next Deinit uses it to send
// the stop again.
TEST_F(MonitorTest, RefusedStopKeepsTheDeviceOpenUntilTheNextDeinit)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    client->Refuse(IOCTL_STOP_MONITORING, 1);
    EXPECT_EQ(static_cast<unsigned long>(ERROR_GEN_FAILURE), Deinit()) << "the driver's refusal, as Win32 reports it";
    EXPECT_EQ((std::vector<Request>{StopMonitoring()}), Requests(*client));
    EXPECT_EQ(1u, client->GetState().openHandles);
    // The worker has ended: a held process gets no batch, before or during
    // the next Deinit.
    Queue({61});
    EXPECT_EQ(0u, Deinit());
    EXPECT_EQ((std::vector<Request>{StopMonitoring(), StopMonitoring()}), Requests(*client));
    EXPECT_EQ(1u, client->GetState().stopCount);
}

TEST_F(MonitorTest, InitDeinitInitStartsAFreshRun)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    ASSERT_EQ(0u, Deinit());
    EXPECT_EQ(0u, client->GetState().openHandles);
    client->ClearLog();

    ASSERT_EQ(0u, Init(&Recorder::Callback));
    EXPECT_EQ(1u, client->GetState().openHandles) << "the device is opened anew";
    // The event that Deinit left signalled was reset: no count before the
    // next signal.
    EXPECT_FALSE(client->GetState().eventSignalled);
    Queue({71});
    EXPECT_EQ(Concat(InitRequests(), {Count(), Fetch(), Allow(71), Done(), Count()}), WaitUntilQuiet(*client));
}

TEST_F(MonitorTest, SecondInitWhileRunningSendsNothingAndStartsNoSecondWorker)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    EXPECT_EQ(0u, Init(&Recorder::Callback));
    EXPECT_TRUE(Requests(*client).empty());
    Queue({81});
    // A second worker would show up here as extra counts, or as a second batch for the same
    // signal.
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(81), Done(), Count()}), WaitUntilQuiet(*client));
    EXPECT_EQ(1u, Recorder::Instance().Batches().size());
}

// The callback runs on the worker, and Deinit waits for the worker, so a call from there would
// wait for itself. Both functions refuse with an error instead, and the verdict set after the
// calls still goes out.
TEST_F(MonitorTest, InitAndDeinitFromInsideTheCallbackFailAndChangeNothing)
{
    // Both start as 0, which is success, so the checks below also fail if the callback never ran.
    unsigned long initResult = 0, deinitResult = 0;
    Recorder::Instance().SetAction([&](_CHECK_LIST_ENTRY** entries, unsigned long) {
        initResult = Init(&Recorder::Callback);
        deinitResult = Deinit();
        entries[0]->Deny = true;
    });
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    Queue({91});
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Deny(91), Done(), Count()}), WaitUntilQuiet(*client));
    EXPECT_EQ(static_cast<unsigned long>(ERROR_POSSIBLE_DEADLOCK), initResult);
    EXPECT_EQ(static_cast<unsigned long>(ERROR_POSSIBLE_DEADLOCK), deinitResult);

    // Still monitoring.
    Recorder::Instance().SetAction(nullptr);
    client->ClearLog();
    Queue({92});
    EXPECT_EQ((std::vector<Request>{Count(), Fetch(), Allow(92), Done(), Count()}), WaitUntilQuiet(*client));
}

namespace {

// The path length that the fake claims, before it is cut to the caller's buffer.
DWORD g_reportedLength = 0;

// Follows the real function's rules for truncation. With a buffer of 260, a length of 259 fits
// with its terminator and reports success. Lengths of 260 and 300 both fill the buffer, return
// 260, write no terminator and set ERROR_INSUFFICIENT_BUFFER.
DWORD WINAPI FakeGetModuleFileNameW(HMODULE, LPWSTR buffer, DWORD size)
{
    DWORD length = g_reportedLength < size ? g_reportedLength : size;
    for (DWORD i = 0; i < length; ++i) {
        buffer[i] = L'a';
    }
    if (length < size) {
        buffer[length] = L'\0';
    }
    ::SetLastError(length == size ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS);
    return length;
}

}  // namespace

// starts tells whether Init is expected to succeed with a path of that length.
struct HostPathCase {
    DWORD length;
    bool starts;
};

void PrintTo(const HostPathCase& c, std::ostream* os)
{
    *os << "path of " << c.length;
}

class HostPath : public MonitorTest, public ::testing::WithParamInterface<HostPathCase> {};

TEST_P(HostPath, PathThatFillsTheBufferFailsBeforeAnythingIsSent)
{
    test_support::ImportPatch patch(::GetModuleHandleW(L"ostrel.dll"), "kernel32.dll", "GetModuleFileNameW",
                                    reinterpret_cast<const void*>(&FakeGetModuleFileNameW));
    g_reportedLength = GetParam().length;
    unsigned long result = Init(nullptr);
    if (GetParam().starts) {
        EXPECT_EQ(0u, result);
        EXPECT_EQ(InitRequests(), Requests(*client));
    } else {
        EXPECT_NE(0u, result);
        EXPECT_TRUE(Requests(*client).empty());
        EXPECT_EQ(1u, client->GetState().openHandles) << "the device stays open";
    }
    EXPECT_EQ(0u, Deinit());
    EXPECT_TRUE(EndsWith(Requests(*client), StopMonitoring()));
    EXPECT_EQ(0u, client->GetState().openHandles);
}

INSTANTIATE_TEST_SUITE_P(Init, HostPath,
                         ::testing::Values(HostPathCase{259, true}, HostPathCase{260, false}, HostPathCase{300, false},
                                           HostPathCase{0, false}));

TEST_F(MonitorTest, RefusedRegistrationFailsInitAndDeinitUndoesIt)
{
    client->Refuse(IOCTL_REGISTER_EVENT, 1);
    EXPECT_NE(0u, Init(&Recorder::Callback));
    EXPECT_EQ(InitRequests(), Requests(*client));
    EXPECT_EQ(1u, client->GetState().openHandles);
    // The half set-up run is reused by the next Init.
    client->ClearLog();
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    EXPECT_EQ(InitRequests(), Requests(*client));
    // Still one handle: the second Init took over the open device and repeated both requests on
    // it.
    EXPECT_EQ(1u, client->GetState().openHandles);
    EXPECT_EQ(0u, Deinit());
    EXPECT_EQ(0u, client->GetState().openHandles);
}

TEST_F(MonitorTest, InitWithTheDriverStoppedFailsAndKeepsNothing)
{
    client.reset();  // the control device goes with the driver
    standin::StopService(kStandInService);
    unsigned long result = Init(&Recorder::Callback);
    EXPECT_EQ(static_cast<unsigned long>(ERROR_FILE_NOT_FOUND), result) << "the device does not exist";
    // What a restart of the driver cannot reset: the library's own state.
    // The gate is not left claimed, and Deinit finds no run to end.
    handles::UniqueKernelHandle claim(::OpenMutexW(SYNCHRONIZE, FALSE, L"Global\\" KORVEL_DEVICE_NAME L"-monitor"));
    EXPECT_FALSE(claim) << "the failed run let the gate go";
    EXPECT_EQ(0u, Deinit());

    standin::StartService(kStandInService);
    client.reset(new standin::Client());
    // The watch that SetUp started belonged to the driver instance that is now gone, and
    // WaitUntilQuiet needs one.
    WatchIdle(*client);
    // No worker of the failed run woke up to the new device: a batch reaches
    // no callback until the next Init, and that one starts from scratch.
    Queue({111});
    EXPECT_FALSE(client->GetState().eventRegistered);
    EXPECT_TRUE(Requests(*client).empty());
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    // Nothing is queued after Init, so 111, held since before the registration, has to be picked
    // up by the new run itself.
    EXPECT_EQ(Concat(InitRequests(), {Count(), Fetch(), Allow(111), Done(), Count()}), WaitUntilQuiet(*client));
    ASSERT_EQ(1u, Recorder::Instance().Batches().size());
    EXPECT_EQ(0u, Deinit());
}

// A process that the driver holds, and signals, while it answers a count of 0
// must not be lost to the worker's reset of the event.
TEST_F(MonitorTest, ProcessHeldWhileTheDriverAnswersZeroIsNotLost)
{
    ASSERT_EQ(0u, Init(&Recorder::Callback));
    client->ClearLog();
    client->ArriveAfterIdle({standin::MakeRecord(131, ImagePathFor(131))});
    Queue({});  // a wake-up with nothing held: the count answered 0
    EXPECT_EQ((std::vector<Request>{Count(), Count(), Fetch(), Allow(131), Done(), Count()}), WaitUntilQuiet(*client));
    EXPECT_EQ(0u, client->GetState().queued);
}
