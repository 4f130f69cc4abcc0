// The last section of monitor_bench: a running monitor whose driver is stopped
// through the service manager for a while and started again. What the host
// costs while the device is away, how soon after the stop its handle closes,
// and how soon after the driver runs again a batch is shown.
#include "away.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "client.h"
#include "fail.h"
#include "counted_calls.h"
#include "import_patch.h"
#include "loaded_stand_in.h"
#include "ostrel.h"
#include "service_questions.h"

namespace {

using standin::Fail;

// The service the library asks the service manager about.
const wchar_t kServiceName[] = L"Zanteth";
constexpr DWORD kAwayMs = 10000;
constexpr int kRestarts = 5;
constexpr double kBackTargetMs = 2000.0;
constexpr double kCloseTargetMs = 1000.0;
// At most two questions a second (one each 500 ms), the first at the window's start.
constexpr unsigned kMostQuestions = kAwayMs / 500 + 1;

uint64_t Cpu100ns()
{
    FILETIME created, ended, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user))
        Fail("GetProcessTimes");
    auto value = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return value(kernel) + value(user);
}

double NowMs()
{
    return bench::TicksToMs(bench::Ticks());
}

HANDLE g_shown = nullptr;
void __stdcall NoteShown(_CHECK_LIST_ENTRY**, unsigned long)
{
    SetEvent(g_shown);
}

// kAwayMs of a monitor with nothing to do, the device there or away.
struct Quiet {
    double cpuMs = 0;        // process CPU time
    unsigned ioctls = 0;     // requests sent to the device
    unsigned looks = 0;      // looks at its handle
    unsigned opens = 0;      // opens of the device tried
    double callsMs = 0;      // wall time inside the looks and opens, a bound on their CPU time
    unsigned questions = 0;  // services opened for a question to the service manager
};

// When the library closes the gate device's handle, seen at its imports.
class DeviceCloseStamp {
public:
    explicit DeviceCloseStamp(HMODULE library)
        : m_open(library, "kernel32.dll", "CreateFileW", reinterpret_cast<const void*>(&Open)),
          m_close(library, "kernel32.dll", "CloseHandle", reinterpret_cast<const void*>(&Close))
    {
        s_realOpen = m_open.Original<decltype(&::CreateFileW)>();
        s_realClose = m_close.Original<decltype(&::CloseHandle)>();
    }
    static void Reset() { s_closedMs = 0; }
    // 0 until the device's handle has closed since the last Reset.
    static double ClosedMs() { return s_closedMs; }

private:
    static HANDLE WINAPI Open(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile)
    {
        HANDLE handle = s_realOpen(name, access, share, security, disposition, flags, templateFile);
        if (handle != INVALID_HANDLE_VALUE && lstrcmpiW(name, L"\\\\.\\korvel") == 0)
            s_device = handle;
        return handle;
    }
    static BOOL WINAPI Close(HANDLE handle)
    {
        const BOOL result = s_realClose(handle);
        if (handle == s_device.load()) {
            s_device = nullptr;
            s_closedMs = bench::TicksToMs(bench::Ticks());
        }
        return result;
    }

    static inline decltype(&::CreateFileW) s_realOpen = nullptr;
    static inline decltype(&::CloseHandle) s_realClose = nullptr;
    static inline std::atomic<HANDLE> s_device{nullptr};
    static inline std::atomic<double> s_closedMs{0};
    test_support::ImportPatch m_open;
    test_support::ImportPatch m_close;
};

struct AwayFigures {
    Quiet present;
    Quiet away;
    std::vector<double> backMs;   // driver running to the callback's entry
    std::vector<double> closeMs;  // the stop asked to the device's handle closed
};

// Every call the worker makes to the device, counted at the library's imports.
Quiet MeasureQuiet()
{
    using test_support::CountedCalls;
    using test_support::ServiceQuestions;
    CountedCalls::Reset();
    ServiceQuestions::Reset();
    Quiet q;
    const uint64_t before = Cpu100ns();
    Sleep(kAwayMs);
    q.cpuMs = static_cast<double>(Cpu100ns() - before) / 1e4;
    q.ioctls = CountedCalls::Ioctls();
    q.looks = CountedCalls::Looks();
    q.opens = CountedCalls::Opens();
    q.callsMs = CountedCalls::LookMs() + CountedCalls::OpenMs();
    q.questions = ServiceQuestions::Asked();
    return q;
}

AwayFigures Measure()
{
    test_support::LoadedStandIn standIn(kServiceName);
    AwayFigures figures;
    g_shown = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g_shown)
        Fail("CreateEvent");
    HMODULE library = GetModuleHandleW(L"ostrel.dll");
    // Before Init: it notes the device's handle as the library opens it.
    DeviceCloseStamp closeStamp(library);
    if (unsigned long error = Init(&NoteShown))
        Fail("Init", error);
    test_support::CountedCalls counted(library);
    test_support::ServiceQuestions questions(library);
    figures.present = MeasureQuiet();

    for (int rep = 0; rep < kRestarts; ++rep) {
        DeviceCloseStamp::Reset();
        const double stopAsked = NowMs();
        standin::StopService(kServiceName);
        // StopService returns once the driver has unloaded, which it does
        // only after the monitor's handle has closed.
        if (DeviceCloseStamp::ClosedMs() == 0)
            throw std::runtime_error("the driver stopped with the monitor's handle open");
        figures.closeMs.push_back(DeviceCloseStamp::ClosedMs() - stopAsked);
        if (rep == 0) {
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
    std::printf("\ne) Device away: the driver's service stopped through the service manager under a running\n"
                "   monitor (null callback) and started again. %u s of nothing to do with the device there and\n"
                "   away: process CPU time (as in c), the library's calls counted at ostrel.dll's imports (device\n"
                "   requests, looks at its handle, opens of the device tried, questions to the service manager)\n"
                "   and the wall time inside the looks and opens\n",
                static_cast<unsigned>(kAwayMs / 1000));
    std::printf("   %-8s %12s %10s %8s %8s %10s %16s\n", "device", "CPU (ms)", "requests", "looks", "opens",
                "questions", "their time (ms)");
    std::printf("   %-8s %12.3f %10u %8u %8u %10u %16.3f\n", "there", f.present.cpuMs, f.present.ioctls,
                f.present.looks, f.present.opens, f.present.questions, f.present.callsMs);
    std::printf("   %-8s %12.3f %10u %8u %8u %10u %16.3f\n", "away", f.away.cpuMs, f.away.ioctls, f.away.looks,
                f.away.opens, f.away.questions, f.away.callsMs);
    std::vector<double> close = f.closeMs;
    std::sort(close.begin(), close.end());
    std::printf("   Let go: ControlService(STOP) asked to the monitor's CloseHandle on the device, over %d stops\n",
                kRestarts);
    std::printf("   %12s %14s\n", "median (ms)", "worst (ms)");
    std::printf("   %12.1f %14.1f\n", close[close.size() / 2], close.back());
    std::printf("   Back: StartService reporting the driver running to the callback's entry for a record\n"
                "   queued then, over %d restarts\n",
                kRestarts);
    std::printf("   %12s %14s\n", "median (ms)", "worst (ms)");
    std::printf("   %12.1f %14.1f\n", median, worst);
    // As c): the process's CPU time is printed, and the questions' own cost
    // is judged by their pace. The calls' wall time is mostly a wait for the
    // driver's host and the server, an upper bound on this process's part.
    auto none = [](const Quiet& q) { return q.ioctls == 0 && q.looks == 0 && q.opens == 0; };
    const bool quiet = none(f.present) && none(f.away);
    const bool paced = f.present.questions <= kMostQuestions && f.away.questions <= kMostQuestions;
    const bool backMet = worst <= kBackTargetMs;
    const bool closeMet = close.back() <= kCloseTargetMs;
    std::printf("e) over %u s, device there and away: requests, looks, opens 0: %s; questions at most 2 a second\n"
                "   (%u): %s (%u and %u); CPU %.3f and %.3f ms (clock step %.3f ms); handle closed within %.0f ms\n"
                "   of the stop: %s (worst %.1f ms); back within %.0f ms: %s (worst %.1f ms)\n",
                static_cast<unsigned>(kAwayMs / 1000), quiet ? "met" : "NOT met", kMostQuestions,
                paced ? "met" : "NOT met", f.present.questions, f.away.questions, f.present.cpuMs, f.away.cpuMs,
                cpuStepMs, kCloseTargetMs, closeMet ? "met" : "NOT met", close.back(), kBackTargetMs,
                backMet ? "met" : "NOT met", worst);
    return backMet && quiet && paced && closeMet;
}
