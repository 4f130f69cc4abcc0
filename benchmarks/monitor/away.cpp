// The last section of monitor_bench: a running monitor whose driver is stopped
// for a while and started again. What the host costs while the device is
// away, and how soon after the driver runs again a batch is shown.
#include "away.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "client.h"
#include "fail.h"
#include "counted_calls.h"
#include "loaded_stand_in.h"
#include "ostrel.h"

namespace {

using standin::Fail;

// The service the library watches: its stop and start reach the monitor as
// notices.
const wchar_t kServiceName[] = L"Zanteth";
constexpr DWORD kAwayMs = 10000;
constexpr int kRestarts = 5;
constexpr double kBackTargetMs = 2000.0;

uint64_t Cpu100ns()
{
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user))
        Fail("GetProcessTimes");
    auto value = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return value(kernel) + value(user);
}

double NowMs() { return bench::TicksToMs(bench::Ticks()); }

HANDLE g_shown = nullptr;
void __stdcall NoteShown(_CHECK_LIST_ENTRY**, unsigned long) { SetEvent(g_shown); }

// kAwayMs of a monitor with nothing to do, the device there or away.
struct Quiet {
    double cpuMs = 0;     // process CPU time
    unsigned ioctls = 0;  // requests sent to the device
    unsigned looks = 0;   // looks at its handle
    unsigned opens = 0;   // opens of the device tried
    double callsMs = 0;   // wall time inside the looks and opens, a bound on their CPU time
};

struct AwayFigures {
    Quiet present;
    Quiet away;
    std::vector<double> backMs;  // driver running to the callback's entry
};

// Every call the worker makes to the device, counted at the library's imports.
Quiet MeasureQuiet()
{
    using test_support::CountedCalls;
    CountedCalls::Reset();
    Quiet q;
    const uint64_t before = Cpu100ns();
    Sleep(kAwayMs);
    q.cpuMs = static_cast<double>(Cpu100ns() - before) / 1e4;
    q.ioctls = CountedCalls::Ioctls();
    q.looks = CountedCalls::Looks();
    q.opens = CountedCalls::Opens();
    q.callsMs = CountedCalls::LookMs() + CountedCalls::OpenMs();
    return q;
}

AwayFigures Measure()
{
    test_support::LoadedStandIn standIn(kServiceName);
    AwayFigures figures;
    g_shown = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g_shown)
        Fail("CreateEvent");
    if (unsigned long error = Init(&NoteShown))
        Fail("Init", error);
    HMODULE library = GetModuleHandleW(L"ostrel.dll");
    test_support::CountedCalls counted(library);
    figures.present = MeasureQuiet();

    for (int rep = 0; rep < kRestarts; ++rep) {
        standin::StopService(kServiceName);
        if (rep == 0) {
            // The stop's notice has been taken by now (StopService returns
            // once the driver has unloaded); only the device's absence is measured.
            Sleep(200);
            figures.away = MeasureQuiet();
        }
        standin::StartService(kServiceName);
        const double running = NowMs();
        standin::Client client;
        client.Queue(9100 + static_cast<uint32_t>(rep), L"C:\\held\\away.exe");
        if (WaitForSingleObject(g_shown, 10000) != WAIT_OBJECT_0)
            throw std::runtime_error("no batch within 10 s of the driver running again");
        figures.backMs.push_back(NowMs() - running);
    }
    Deinit();
    CloseHandle(g_shown);
    return figures;
}

}  // namespace

bool PrintAwaySection(double cpuStepMs)
{
    const AwayFigures f = Measure();
    std::vector<double> back = f.backMs;
    std::sort(back.begin(), back.end());
    const double median = back[back.size() / 2];
    const double worst = back.back();
    std::printf("\ne) Device away: the driver's service stopped under a running monitor (null callback) and\n"
                "   started again. %u s of nothing to do with the device there and away: process CPU time (as\n"
                "   in c), the worker's calls counted at ostrel.dll's imports (device requests, looks at its\n"
                "   handle, opens of the device tried) and the wall time inside the looks and opens\n",
                static_cast<unsigned>(kAwayMs / 1000));
    std::printf("   %-8s %12s %10s %8s %8s %16s\n", "device", "CPU (ms)", "requests", "looks", "opens",
                "their time (ms)");
    std::printf("   %-8s %12.3f %10u %8u %8u %16.3f\n", "there", f.present.cpuMs, f.present.ioctls, f.present.looks,
                f.present.opens, f.present.callsMs);
    std::printf("   %-8s %12.3f %10u %8u %8u %16.3f\n", "away", f.away.cpuMs, f.away.ioctls, f.away.looks, f.away.opens,
                f.away.callsMs);
    std::printf("   Back: StartService reporting the driver running to the callback's entry for a record\n"
                "   queued then, over %d restarts\n",
                kRestarts);
    std::printf("   %12s %14s\n", "median (ms)", "worst (ms)");
    std::printf("   %12.1f %14.1f\n", median, worst);
    // As c): the process's own CPU time, at most one step of its clock, which
    // is all this clock can decide. The calls' wall time is mostly a wait for
    // the driver's host and the server, an upper bound on this process's part.
    const double cpuTargetMs = cpuStepMs + 1e-6;
    const bool cpuMet = f.away.cpuMs <= cpuTargetMs && f.present.cpuMs <= cpuTargetMs;
    auto none = [](const Quiet& q) { return q.ioctls == 0 && q.looks == 0 && q.opens == 0; };
    const bool quiet = none(f.present) && none(f.away);
    const bool backMet = worst <= kBackTargetMs;
    std::printf("e) idle CPU at most one step of its clock (%.3f ms) over %u s, device there and away: %s (%.3f and %.3f ms);\n"
                "   requests, looks, opens 0: %s; back within %.0f ms: %s (worst %.1f ms)\n",
                cpuStepMs, static_cast<unsigned>(kAwayMs / 1000), cpuMet ? "met" : "NOT met", f.present.cpuMs,
                f.away.cpuMs, quiet ? "met" : "NOT met", kBackTargetMs, backMet ? "met" : "NOT met", worst);
    return cpuMet && backMet && quiet;
}
