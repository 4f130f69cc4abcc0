// monitor_bench: what the library's gate monitor costs over a bare client of
// the gate device. Runs ostrel.dll against the stand-in driver, loaded for the
// run as its own kernel-driver service, and prints one table.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "away.h"
#include "bench_stats.h"
#include "client.h"
#include "counted_calls.h"
#include "idle_watch.h"
#include "loaded_stand_in.h"
#include "fail.h"
#include "gate_protocol.h"
#include "import_patch.h"
#include "ostrel.h"
#include "service_questions.h"

namespace {

// The service the library asks the service manager about: its questions are
// part of the idle cost.
const wchar_t kServiceName[] = L"Zanteth";
const wchar_t kGateDevice[] = KORVEL_DEVICE_PATH;
constexpr DWORD kRecordSize = sizeof(_PROCESS_INFO);
// Far beyond the slowest batch seen (1000 records, some 1.5 s).
constexpr DWORD kBatchTimeoutMs = 30000;
// Between batches, so that one batch's end never overlaps the next one's start.
constexpr DWORD kGapMs = 5;
constexpr DWORD kIdleMs = 10000;
constexpr double kRatioTarget = 1.15;
constexpr double kOverlappedTarget = 1.05;

struct BatchSize {
    uint32_t records;
    int reps;
};
constexpr BatchSize kBatchSizes[] = {{1, 50}, {10, 50}, {100, 50}, {1000, 20}};
constexpr BatchSize kOverlappedSizes[] = {{1, 60}, {10, 60}, {100, 40}};
constexpr int kWakeReps = 50;
constexpr int kWakeBlock = 5;

using bench::Median;
using bench::Percentile;
using bench::Ticks;
using standin::Fail;

double TicksPerMicrosecond()
{
    return bench::TicksPerSecond() / 1e6;
}

// A monitoring run of the library: Init here, Deinit when it goes.
class Monitoring {
public:
    explicit Monitoring(CheckListCallback callback)
    {
        const unsigned long error = Init(callback);
        if (error)
            Fail("Init", error);
    }
    ~Monitoring() { Deinit(); }
    Monitoring(const Monitoring&) = delete;
    Monitoring& operator=(const Monitoring&) = delete;
};

// The gate device opened as the library opens it, driven by hand.
class BareGate {
public:
    BareGate() : m_buffer(1000)
    {
        m_handle.reset(CreateFileW(kGateDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
        if (!m_handle)
            Fail("cannot open the gate device");
    }
    // As the library ends a run.
    ~BareGate() { Send(IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0); }
    BareGate(const BareGate&) = delete;
    BareGate& operator=(const BareGate&) = delete;

    void Register(HANDLE event)
    {
        uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event));
        if (!Send(IOCTL_REGISTER_EVENT, &value, sizeof(value), nullptr, 0))
            Fail("register");
    }

    uint32_t Count()
    {
        uint32_t count = 0;
        if (!Send(IOCTL_GET_DISPATCH_COUNT, nullptr, 0, &count, sizeof(count)))
            Fail("count");
        return count;
    }

    // Whole records fetched, with room for `count`.
    DWORD Fetch(uint32_t count)
    {
        if (count > m_buffer.size())
            m_buffer.resize(count);
        DWORD got = 0;
        if (!Send(IOCTL_GET_GRAY_LIST, nullptr, 0, m_buffer.data(), count * kRecordSize, &got))
            Fail("fetch");
        return got / kRecordSize;
    }

    // What the library sends after a null callback: allow each, then done.
    void AllowAll(DWORD records)
    {
        for (DWORD i = 0; i < records; ++i) {
            uint32_t pid = m_buffer[i].ProcessId;
            Send(IOCTL_ALLOW_PROCESS, &pid, sizeof(pid), nullptr, 0);
        }
        if (!Send(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0))
            Fail("batch done");
    }

private:
    bool Send(DWORD code, void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytes = nullptr)
    {
        DWORD local = 0;
        return DeviceIoControl(m_handle.get(), code, in, inSize, out, outSize, bytes ? bytes : &local, nullptr) !=
               FALSE;
    }

    handles::UniqueKernelHandle m_handle;
    // Allocated once: the bare client's lower bound.
    std::vector<_PROCESS_INFO> m_buffer;
};

// A thread that waits on its own event registered with the driver and sends
// each batch the library's requests, no more. The main thread meanwhile
// waits as it does for the library, so that both sides run alike.
class BareWaiter {
public:
    BareWaiter() : m_event(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        if (!m_event)
            Fail("CreateEventW");
        m_gate.Register(m_event.get());
        m_thread = std::thread([this] { Run(); });
    }
    ~BareWaiter()
    {
        m_stop = true;
        SetEvent(m_event.get());
        m_thread.join();
    }
    BareWaiter(const BareWaiter&) = delete;
    BareWaiter& operator=(const BareWaiter&) = delete;

private:
    void Run()
    {
        try {
            Serve();
        } catch (const std::exception& e) {
            // The main thread then waits in vain and says so.
            std::fprintf(stderr, "monitor_bench: bare worker: %s\n", e.what());
        }
    }

    void Serve()
    {
        while (!m_stop) {
            if (WaitForSingleObject(m_event.get(), 1000) != WAIT_OBJECT_0 || m_stop)
                continue;
            for (;;) {
                // As the library does: reset before asking, so that no signal is lost.
                ResetEvent(m_event.get());
                const uint32_t count = m_gate.Count();
                if (count == 0) {
                    break;
                }
                const DWORD records = m_gate.Fetch(count);
                // Where the library would call its callback.
                m_gate.AllowAll(records);
            }
        }
    }

    handles::UniqueKernelHandle m_event;
    BareGate m_gate;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::vector<_PROCESS_INFO> MakeRecords(uint32_t count)
{
    std::vector<_PROCESS_INFO> records;
    for (uint32_t i = 0; i < count; ++i)
        records.push_back(standin::MakeRecord(4000 + 4 * i, L"C:\\bench\\held" + std::to_wstring(i) + L".exe"));
    return records;
}

// A batch as the driver saw it: from the arrival of its first request (the
// count) to that of its last (the count answered with 0), in microseconds.
double BatchSpanUs(const std::vector<standin::LogEntry>& log, uint32_t records)
{
    std::vector<uint32_t> expected = {IOCTL_GET_DISPATCH_COUNT, IOCTL_GET_GRAY_LIST};
    expected.insert(expected.end(), records, IOCTL_ALLOW_PROCESS);
    expected.push_back(IOCTL_DISPATCH_DONE);
    expected.push_back(IOCTL_GET_DISPATCH_COUNT);
    bool same = log.size() == expected.size();
    for (size_t i = 0; same && i < log.size(); ++i)
        same = log[i].code == expected[i] && log[i].status == 0;
    if (!same)
        throw std::runtime_error("a batch of " + std::to_string(records) + " did not send the expected " +
                                 std::to_string(expected.size()) + " requests (" + std::to_string(log.size()) +
                                 " logged)");
    return static_cast<double>(log.back().time100ns - log.front().time100ns) / 10.0;
}

struct Counters {
    int lostWakeUps = 0;
};

// One batch through whichever worker waits on the driver's event: the
// library's or the bare one. Nothing when its wake-up was lost.
std::optional<double> QueuedBatch(standin::Client& client, test_support::IdleWatch& idle,
                                  const std::vector<_PROCESS_INFO>& records, Counters& counters)
{
    Sleep(kGapMs);
    idle.Reset();
    client.ClearLog();
    client.Queue(records);
    if (!idle.Wait(kBatchTimeoutMs)) {
        ++counters.lostWakeUps;
        client.Queue({});
        if (!idle.Wait(kBatchTimeoutMs))
            throw std::runtime_error("the worker does not answer");
        return std::nullopt;
    }
    return BatchSpanUs(client.ReadLog(), static_cast<uint32_t>(records.size()));
}

// One measured batch on a fresh run, after one that only warms up.
std::optional<double> WarmBatch(standin::Client& client, const std::vector<_PROCESS_INFO>& records, Counters& counters)
{
    test_support::IdleWatch idle(client);
    QueuedBatch(client, idle, records, counters);
    return QueuedBatch(client, idle, records, counters);
}

struct OverheadRow {
    uint32_t records;
    size_t reps;
    double library;
    double bare;
    double pairedRatio;
};

OverheadRow MeasureOverhead(standin::Client& client, const BatchSize& size, Counters& counters)
{
    const std::vector<_PROCESS_INFO> records = MakeRecords(size.records);
    std::vector<double> library;
    std::vector<double> bare;
    std::vector<double> ratios;
    // The two sides take turns batch by batch, and at going first: the time a
    // request takes under Wine drifts by a factor of several over seconds,
    // and turns share it out.
    auto runLibrary = [&] {
        Monitoring run(nullptr);
        return WarmBatch(client, records, counters);
    };
    auto runBare = [&] {
        BareWaiter waiter;
        return WarmBatch(client, records, counters);
    };
    for (int i = 0; i < size.reps; ++i) {
        std::optional<double> mine;
        std::optional<double> theirs;
        if (bench::FirstSideFirst(i)) {
            mine = runLibrary();
            theirs = runBare();
        } else {
            theirs = runBare();
            mine = runLibrary();
        }
        if (mine && theirs) {
            library.push_back(*mine);
            bare.push_back(*theirs);
            ratios.push_back(*mine / *theirs);
        }
    }
    if (ratios.empty())
        throw std::runtime_error("no batch of " + std::to_string(size.records) + " could be measured");
    return {size.records, ratios.size(), Median(library), Median(bare), Median(ratios)};
}

typedef BOOL(WINAPI* DeviceIoControlFn)(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
DeviceIoControlFn g_realDeviceIoControl = nullptr;

// The library's requests as they were before each carried an OVERLAPPED: the
// same call without one, on the same overlapped handle, which blocks while
// the driver completes at once. The library reads the result from the
// OVERLAPPED it passed, so that is filled in as a completion fills it.
BOOL WINAPI SynchronousDeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                                       LPDWORD bytes, LPOVERLAPPED overlapped)
{
    DWORD done = 0;
    const BOOL ok = g_realDeviceIoControl(device, code, in, inSize, out, outSize, &done, nullptr);
    if (bytes)
        *bytes = done;
    if (ok && overlapped) {
        overlapped->Internal = 0;
        overlapped->InternalHigh = done;
    }
    return ok;
}

struct PathRow {
    uint32_t records;
    size_t reps;
    double overlapped;
    double synchronous;
    double pairedRatio;
};

// The same library both ways, taking turns batch by batch and at going
// first: as built, and with its DeviceIoControl import made synchronous for
// the length of a run.
PathRow MeasureOverlappedPath(standin::Client& client, const BatchSize& size, Counters& counters)
{
    HMODULE ostrel = GetModuleHandleW(L"ostrel.dll");
    if (!ostrel)
        Fail("ostrel.dll is not loaded");
    const std::vector<_PROCESS_INFO> records = MakeRecords(size.records);
    std::vector<double> overlapped;
    std::vector<double> synchronous;
    std::vector<double> ratios;
    auto runAsBuilt = [&] {
        Monitoring run(nullptr);
        return WarmBatch(client, records, counters);
    };
    auto runBlocking = [&] {
        test_support::ImportPatch patch(ostrel, "kernel32.dll", "DeviceIoControl",
                                        reinterpret_cast<const void*>(&SynchronousDeviceIoControl));
        g_realDeviceIoControl = patch.Original<DeviceIoControlFn>();
        Monitoring run(nullptr);
        return WarmBatch(client, records, counters);
    };
    for (int i = 0; i < size.reps; ++i) {
        std::optional<double> asBuilt;
        std::optional<double> blocking;
        if (bench::FirstSideFirst(i)) {
            asBuilt = runAsBuilt();
            blocking = runBlocking();
        } else {
            blocking = runBlocking();
            asBuilt = runAsBuilt();
        }
        if (asBuilt && blocking) {
            overlapped.push_back(*asBuilt);
            synchronous.push_back(*blocking);
            ratios.push_back(*asBuilt / *blocking);
        }
    }
    if (ratios.empty())
        throw std::runtime_error("no batch of " + std::to_string(size.records) + " could be measured both ways");
    return {size.records, ratios.size(), Median(overlapped), Median(synchronous), Median(ratios)};
}

std::atomic<int64_t> g_callbackEntry{0};

void __stdcall NoteEntry(_CHECK_LIST_ENTRY**, unsigned long)
{
    g_callbackEntry = Ticks();
}

struct WakeRows {
    // To the arrival at the driver of the worker's first two requests.
    std::vector<double> libraryCount;
    std::vector<double> bareCount;
    std::vector<double> libraryFetch;
    std::vector<double> bareFetch;
    std::vector<double> libraryCallback;  // to the callback's entry, in this process
};

// The arrivals of a wake-up's count and fetch, from the driver's log.
struct WakeArrivals {
    int64_t count = 0;
    int64_t fetch = 0;
};

WakeArrivals ReadArrivals(standin::Client& client)
{
    WakeArrivals arrivals;
    for (const standin::LogEntry& entry : client.ReadLog()) {
        if (!arrivals.count && entry.code == IOCTL_GET_DISPATCH_COUNT)
            arrivals.count = bench::StampToTicks(entry.time100ns);
        if (!arrivals.fetch && entry.code == IOCTL_GET_GRAY_LIST)
            arrivals.fetch = bench::StampToTicks(entry.time100ns);
    }
    return arrivals;
}

// Wake-ups of one record through whichever worker waits on the driver's
// event; the first only warms up. `note` takes the ticks just before the
// queue request and the driver's arrivals, and tells whether the worker's
// own points came.
template <typename Note>
void WakeBlock(standin::Client& client, Counters& counters, Note note)
{
    const std::vector<_PROCESS_INFO> one = MakeRecords(1);
    test_support::IdleWatch idle(client);
    for (int i = 0; i <= kWakeBlock; ++i) {
        Sleep(kGapMs);
        idle.Reset();
        g_callbackEntry = 0;
        client.ClearLog();
        const int64_t start = Ticks();
        client.Queue(one);
        if (!idle.Wait(kBatchTimeoutMs)) {
            ++counters.lostWakeUps;
            client.Queue({});
            idle.Wait(kBatchTimeoutMs);
            continue;
        }
        const WakeArrivals arrivals = ReadArrivals(client);
        if (i > 0 && (!arrivals.count || !arrivals.fetch || !note(start, arrivals)))
            ++counters.lostWakeUps;
    }
}

WakeRows MeasureWakeUps(standin::Client& client, Counters& counters)
{
    const double perUs = TicksPerMicrosecond();
    auto since = [perUs](int64_t start, int64_t end) { return static_cast<double>(end - start) / perUs; };
    WakeRows rows;
    auto library = [&] {
        Monitoring run(NoteEntry);
        WakeBlock(client, counters, [&](int64_t start, const WakeArrivals& at) {
            if (g_callbackEntry == 0)
                return false;
            rows.libraryCount.push_back(since(start, at.count));
            rows.libraryFetch.push_back(since(start, at.fetch));
            rows.libraryCallback.push_back(since(start, g_callbackEntry));
            return true;
        });
    };
    auto bare = [&] {
        BareWaiter waiter;
        WakeBlock(client, counters, [&](int64_t start, const WakeArrivals& at) {
            rows.bareCount.push_back(since(start, at.count));
            rows.bareFetch.push_back(since(start, at.fetch));
            return true;
        });
    };
    for (int block = 0; block * kWakeBlock < kWakeReps; ++block) {
        if (bench::FirstSideFirst(block)) {
            library();
            bare();
        } else {
            bare();
            library();
        }
    }
    if (rows.libraryFetch.empty() || rows.bareFetch.empty())
        throw std::runtime_error("no wake-up could be measured");
    return rows;
}

uint64_t ProcessCpu100ns()
{
    FILETIME created;
    FILETIME ended;
    FILETIME kernel;
    FILETIME user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user))
        Fail("GetProcessTimes");
    auto value = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return value(kernel) + value(user);
}

// The smallest step GetProcessTimes shows, found by spinning through two.
double CpuClockStepMs()
{
    const DWORD start = GetTickCount();
    uint64_t first = ProcessCpu100ns();
    uint64_t now = first;
    while ((now = ProcessCpu100ns()) == first && GetTickCount() - start < 1000) {
    }
    first = now;
    while ((now = ProcessCpu100ns()) == first && GetTickCount() - start < 2000) {
    }
    return static_cast<double>(now - first) / 1e4;
}

struct IdleRow {
    double cpuMs;
    size_t requests;  // in the driver's log
    unsigned ioctls;  // the library's calls, counted at its imports
    unsigned looks;
    unsigned opens;
    unsigned questions;  // services opened for a question to the service manager
    bool notices;        // the library imports NotifyServiceStatusChangeW
};

// Whether ostrel.dll imports `function` of advapi32.dll: an import patch can
// be made only on an import that is there.
bool Imports(const char* function)
{
    try {
        test_support::ImportPatch patch(GetModuleHandleW(L"ostrel.dll"), "advapi32.dll", function,
                                        reinterpret_cast<const void*>(&Imports));
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

IdleRow MeasureIdle(standin::Client& client)
{
    Monitoring run(nullptr);
    client.ClearLog();
    test_support::CountedCalls counted(GetModuleHandleW(L"ostrel.dll"));
    test_support::ServiceQuestions questions(GetModuleHandleW(L"ostrel.dll"));
    const uint64_t before = ProcessCpu100ns();
    Sleep(kIdleMs);
    const uint64_t after = ProcessCpu100ns();
    using test_support::CountedCalls;
    return {static_cast<double>(after - before) / 1e4,
            client.ReadLog().size(),
            CountedCalls::Ioctls(),
            CountedCalls::Looks(),
            CountedCalls::Opens(),
            test_support::ServiceQuestions::Asked(),
            Imports("NotifyServiceStatusChangeW")};
}

int Run()
{
    test_support::LoadedStandIn standIn(kServiceName);
    standin::Client client;
    client.Reset();
    Counters counters;

    std::vector<OverheadRow> overhead;
    for (const BatchSize& size : kBatchSizes)
        overhead.push_back(MeasureOverhead(client, size, counters));
    std::vector<PathRow> paths;
    for (const BatchSize& size : kOverlappedSizes)
        paths.push_back(MeasureOverlappedPath(client, size, counters));
    const WakeRows wake = MeasureWakeUps(client, counters);
    const IdleRow idle = MeasureIdle(client);
    const double step = CpuClockStepMs();

    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    std::printf("monitor_bench: ostrel.dll against a bare client, stand-in driver as service %ls\n", kServiceName);
    std::printf("performance counter %lld Hz\n\n", static_cast<long long>(frequency.QuadPart));

    std::printf("a) Batch overhead, null callback: arrival of the batch's first request (count) to that of its\n"
                "   last (the count answered 0), from the driver's log stamps. Medians over the reps; ratio is\n"
                "   ostrel's over bare's, paired ratio the median of the ratios of batches run side by side,\n"
                "   which is what is judged\n");
    std::printf("   %8s %5s %14s %14s %8s %14s\n", "records", "reps", "ostrel (us)", "bare (us)", "ratio",
                "paired ratio");
    double worst = 0;
    uint32_t worstAt = 0;
    for (const OverheadRow& row : overhead) {
        const double ratio = row.library / row.bare;
        // The paired ratio: turns share the machine's drift out within each
        // pair, which the medians of the two sides taken apart do not.
        if (row.pairedRatio > worst) {
            worst = row.pairedRatio;
            worstAt = row.records;
        }
        std::printf("   %8u %5zu %14.1f %14.1f %8.3f %14.3f\n", static_cast<unsigned>(row.records), row.reps,
                    row.library, row.bare, ratio, row.pairedRatio);
    }

    std::printf("\nb) Wake-up latency, one record: QueryPerformanceCounter just before the queue request on the\n"
                "   control device to the arrival at the driver of the worker's count and fetch (its log stamps,\n"
                "   the same clock), and to the callback's entry in this process; blocks of %d wake-ups, the\n"
                "   two sides taking turns at going first\n",
                kWakeBlock);
    std::printf("   %-44s %5s %12s %12s\n", "to", "reps", "median (us)", "p90 (us)");
    const struct {
        const char* name;
        const std::vector<double>* values;
    } wakeRows[] = {
        {"ostrel: its count arrives", &wake.libraryCount},        {"bare thread: its count arrives", &wake.bareCount},
        {"ostrel: its fetch arrives", &wake.libraryFetch},        {"bare thread: its fetch arrives", &wake.bareFetch},
        {"ostrel: entry of the callback", &wake.libraryCallback},
    };
    for (const auto& row : wakeRows)
        std::printf("   %-44s %5zu %12.1f %12.1f\n", row.name, row.values->size(), Median(*row.values),
                    Percentile(*row.values, 90));

    std::printf("\nc) Idle cost over %u s of monitoring, no batch, the driver there: the gate requests sent meanwhile\n"
                "   (the driver's log), the library's calls at its imports (device requests, looks at its handle,\n"
                "   opens of the device tried, questions to the service manager), and process CPU time\n"
                "   (GetProcessTimes, kernel + user), which moves only in whole clock steps. ostrel.dll imports\n"
                "   NotifyServiceStatusChangeW: %s, so these figures are the same with Wine's notices and with none\n",
                static_cast<unsigned>(kIdleMs / 1000), idle.notices ? "yes" : "no");
    std::printf("   %12s %22s %14s %10s %8s %8s %10s\n", "CPU (ms)", "clock step (ms)", "gate requests", "requests",
                "looks", "opens", "questions");
    std::printf("   %12.3f %22.3f %14zu %10u %8u %8u %10u\n", idle.cpuMs, step, idle.requests, idle.ioctls, idle.looks,
                idle.opens, idle.questions);
    std::printf("\nd) The OVERLAPPED path against the synchronous one: batch overhead as in a), null callback,\n"
                "   ostrel.dll as built (each request with its OVERLAPPED and event) and with its DeviceIoControl\n"
                "   import made to send without one, as before; the two take turns batch by batch and at going first;\n"
                "   judged by the paired ratio, as a)\n");
    std::printf("   %8s %5s %16s %16s %8s %14s\n", "records", "reps", "overlapped (us)", "synchronous (us)", "ratio",
                "paired ratio");
    double worstPath = 0;
    uint32_t worstPathAt = 0;
    for (const PathRow& row : paths) {
        const double ratio = row.overlapped / row.synchronous;
        if (row.pairedRatio > worstPath) {
            worstPath = row.pairedRatio;
            worstPathAt = row.records;
        }
        std::printf("   %8u %5zu %16.1f %16.1f %8.3f %14.3f\n", static_cast<unsigned>(row.records), row.reps,
                    row.overlapped, row.synchronous, ratio, row.pairedRatio);
    }
    if (counters.lostWakeUps)
        std::printf("\n%d batches lost their wake-up and were left out\n", counters.lostWakeUps);

    std::printf("\nverdicts\n");
    std::printf("a) batch overhead paired ratio <= %.3f: %s (worst %.3f, batches of %u)\n", kRatioTarget,
                worst <= kRatioTarget ? "met" : "NOT met", worst, static_cast<unsigned>(worstAt));
    std::printf("b) no target: ostrel's fetch arrives %.1f us (median) after the bare thread's\n",
                Median(wake.libraryFetch) - Median(wake.bareFetch));
    const unsigned mostQuestions = kIdleMs / 500 + 1;  // two a second, the first at the window's start
    // The questions cost the process some CPU time of their own (the service
    // manager's client); it is printed, per question too, and judged by the
    // questions' pace, not against the clock's step.
    const bool idleMet = idle.requests == 0 && idle.ioctls == 0 && idle.looks == 0 && idle.opens == 0 &&
                         idle.questions <= mostQuestions && !idle.notices;
    std::printf("c) idle, driver there: no call of the device over %u s (gate requests, looks, opens 0), at most\n"
                "   %u questions to the service manager (two a second), no service notices imported: %s\n"
                "   (%zu gate requests, %u requests, %u looks, %u opens, %u questions); CPU %.3f ms, %.3f ms a\n"
                "   question (clock step %.3f ms)\n",
                static_cast<unsigned>(kIdleMs / 1000), mostQuestions, idleMet ? "met" : "NOT met", idle.requests,
                idle.ioctls, idle.looks, idle.opens, idle.questions, idle.cpuMs,
                idle.questions ? idle.cpuMs / idle.questions : 0.0, step);
    std::printf("d) OVERLAPPED path paired ratio <= %.3f: %s (worst %.3f, batches of %u)\n", kOverlappedTarget,
                worstPath <= kOverlappedTarget ? "met" : "NOT met", worstPath, static_cast<unsigned>(worstPathAt));
    return worst <= kRatioTarget && idleMet && worstPath <= kOverlappedTarget ? 0 : 3;
}

}  // namespace

int main()
{
    try {
        const int status = Run();
        const bool awayMet = PrintAwaySection(CpuClockStepMs());
        return status != 0 ? status : awayMet ? 0 : 3;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "monitor_bench: %s\n", e.what());
        return 1;
    }
}
