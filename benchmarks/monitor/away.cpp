// The last section of monitor_bench: a running monitor whose driver is stopped
// for a while and started again. What the host costs while the device is
// away, and how soon after the driver runs again a batch is shown.
#include "away.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "client.h"
#include "fail.h"
#include "import_patch.h"
#include "loaded_stand_in.h"
#include "ostrel.h"

namespace {

using standin::Fail;

const wchar_t kServiceName[] = L"KorvelStandInBenchAway";
constexpr DWORD kAwayMs = 10000;
constexpr int kRestarts = 5;
constexpr double kAwayCpuTargetMs = 1.0;
constexpr double kBackTargetMs = 2000.0;

std::atomic<unsigned> g_ioctls{0};
std::atomic<unsigned> g_opens{0};
std::atomic<unsigned> g_looks{0};
std::atomic<int64_t> g_openTicks{0};
std::atomic<int64_t> g_lookTicks{0};
decltype(&::DeviceIoControl) g_realIoctl = nullptr;
decltype(&::CreateFileW) g_realCreateFile = nullptr;
decltype(&::GetFileType) g_realGetFileType = nullptr;

int64_t Ticks()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double TicksToMs(int64_t ticks)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

BOOL WINAPI CountingIoctl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD bytes,
                          LPOVERLAPPED overlapped)
{
    ++g_ioctls;
    return g_realIoctl(device, code, in, inSize, out, outSize, bytes, overlapped);
}

HANDLE WINAPI CountingCreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE templateFile)
{
    ++g_opens;
    const int64_t start = Ticks();
    HANDLE result = g_realCreateFile(name, access, share, security, disposition, flags, templateFile);
    g_openTicks += Ticks() - start;
    return result;
}

// The worker's look at its handle while the device is there.
DWORD WINAPI CountingGetFileType(HANDLE file)
{
    ++g_looks;
    const int64_t start = Ticks();
    DWORD result = g_realGetFileType(file);
    g_lookTicks += Ticks() - start;
    return result;
}

uint64_t Cpu100ns()
{
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user))
        Fail("GetProcessTimes");
    auto value = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return value(kernel) + value(user);
}

double NowMs() { return TicksToMs(Ticks()); }

HANDLE g_shown = nullptr;
void __stdcall NoteShown(_CHECK_LIST_ENTRY**, unsigned long) { SetEvent(g_shown); }

// kAwayMs of a monitor with nothing to do, the device there or away.
struct Quiet {
    double cpuMs = 0;     // process CPU time
    unsigned calls = 0;   // the worker's looks (present) or opens tried (away)
    double callsMs = 0;   // wall time inside those calls, a bound on their CPU time
    unsigned ioctls = 0;  // requests sent to the device
};

struct AwayFigures {
    Quiet present;
    Quiet away;
    std::vector<double> backMs;  // driver running to the callback's entry
};


Quiet MeasureQuiet(std::atomic<unsigned>& calls, std::atomic<int64_t>& ticks)
{
    calls = 0;
    ticks = 0;
    g_ioctls = 0;
    Quiet q;
    const uint64_t before = Cpu100ns();
    Sleep(kAwayMs);
    q.cpuMs = static_cast<double>(Cpu100ns() - before) / 1e4;
    q.calls = calls;
    q.callsMs = TicksToMs(ticks);
    q.ioctls = g_ioctls;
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
    test_support::ImportPatch ioctl(library, "kernel32.dll", "DeviceIoControl", reinterpret_cast<const void*>(&CountingIoctl));
    test_support::ImportPatch open(library, "kernel32.dll", "CreateFileW", reinterpret_cast<const void*>(&CountingCreateFile));
    test_support::ImportPatch look(library, "kernel32.dll", "GetFileType", reinterpret_cast<const void*>(&CountingGetFileType));
    g_realIoctl = ioctl.Original<decltype(&::DeviceIoControl)>();
    g_realCreateFile = open.Original<decltype(&::CreateFileW)>();
    g_realGetFileType = look.Original<decltype(&::GetFileType)>();
    figures.present = MeasureQuiet(g_looks, g_lookTicks);

    for (int rep = 0; rep < kRestarts; ++rep) {
        standin::StopService(kServiceName);
        if (rep == 0) {
            // The worker notices within its watch; then only the device's absence is measured.
            Sleep(1000);
            figures.away = MeasureQuiet(g_opens, g_openTicks);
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

bool PrintAwaySection()
{
    const AwayFigures f = Measure();
    std::vector<double> back = f.backMs;
    std::sort(back.begin(), back.end());
    const double median = back[back.size() / 2];
    const double worst = back.back();
    std::printf("\ne) Device away: the driver's service stopped under a running monitor (null callback) and\n"
                "   started again. %u s of nothing to do with the device there and away: process CPU time (as\n"
                "   in c), the worker's calls (looks at its handle; opens of the device tried) and the wall\n"
                "   time inside them, and the requests sent to the device, counted at ostrel.dll's imports\n",
                static_cast<unsigned>(kAwayMs / 1000));
    std::printf("   %-8s %12s %-12s %8s %16s %16s\n", "device", "CPU (ms)", "calls", "number", "their time (ms)",
                "gate requests");
    std::printf("   %-8s %12.3f %-12s %8u %16.3f %16u\n", "there", f.present.cpuMs, "GetFileType", f.present.calls,
                f.present.callsMs, f.present.ioctls);
    std::printf("   %-8s %12.3f %-12s %8u %16.3f %16u\n", "away", f.away.cpuMs, "CreateFileW", f.away.calls,
                f.away.callsMs, f.away.ioctls);
    std::printf("   Back: StartService reporting the driver running to the callback's entry for a record\n"
                "   queued then, over %d restarts\n",
                kRestarts);
    std::printf("   %12s %14s\n", "median (ms)", "worst (ms)");
    std::printf("   %12.1f %14.1f\n", median, worst);
    // As c): the process's own CPU time. The calls' wall time is mostly a
    // wait for the driver's host and the server, an upper bound on this process's part.
    const bool cpuMet = f.away.cpuMs < kAwayCpuTargetMs && f.present.cpuMs < kAwayCpuTargetMs;
    const bool quiet = f.away.ioctls == 0 && f.present.ioctls == 0;
    const bool backMet = worst <= kBackTargetMs;
    std::printf("e) idle CPU < %.0f ms over %u s, device there and away: %s (%.3f and %.3f ms); gate requests 0: %s; "
                "back within %.0f ms: %s (worst %.1f ms)\n",
                kAwayCpuTargetMs, static_cast<unsigned>(kAwayMs / 1000), cpuMet ? "met" : "NOT met", f.present.cpuMs,
                f.away.cpuMs, quiet ? "met" : "NOT met", kBackTargetMs, backMet ? "met" : "NOT met", worst);
    return cpuMet && backMet && quiet;
}
