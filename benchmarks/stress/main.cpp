// gate_stress: monitoring start, a batch at a random point, stop; and the
// console closed while a batch arrives; over and over, with random stand-in
// faults between batches. Every record queued must get exactly one verdict
// request, and the verdict its callback chose. Prints one table; exits 1 when
// a verdict was lost, duplicated or wrong, or a stop hung.
//
//   gate_stress [--iterations N] [--seed S] [--console-every K]
//
// Every K-th iteration closes a real KorvelGUI.exe (0: never).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "loaded_stand_in.h"
#include "gate_protocol.h"
#include "ostrel.h"
#include "remote.h"

namespace {

const wchar_t kServiceName[] = L"KorvelStandInStress";
// A stop or a console close that takes longer has hung.
const DWORD kHangMs = 15000;
// Bounds two waits: the one for an idle answer in a monitoring run, and the whole of the final
// drain.
const DWORD kQuietTimeoutMs = 10000;

enum class Fault {
    RefusedCount,
    RefusedFetch,
    RefusedDone,
    RefusedVerdict,
    Surplus,
    PendedRequest,
    RefusedStop,
    RefusedRegister,
    kCount
};
const char* const kFaultNames[] = {"refused count", "refused fetch",  "refused done", "refused verdict",
                                   "surplus count", "pended request", "refused stop", "refused register"};

// Where the batch meets the monitoring run.
enum class Point { BeforeInit, AfterInit, AfterDelay, AtIdleAnswer, WithStop, kCount };

// Every queued record ends in exactly one of checked, lost or duplicated, so these three add up to
// records. A wrong verdict is counted in checked as well as in wrong.
struct Figures {
    unsigned iterations = 0, monitorRuns = 0, consoleCloses = 0;
    unsigned batches = 0;  // calls of this program's callback
    unsigned records = 0;  // queued
    unsigned fetched = 0;  // shown to this program's callback
    unsigned faults[static_cast<int>(Fault::kCount)] = {};
    unsigned checked = 0, lost = 0, duplicated = 0, wrong = 0;
    unsigned hangs = 0;
    double longestStopMs = 0, longestCloseMs = 0;
};

// The callback's decisions, by pid.
class Decisions {
public:
    // The callback type carries no context pointer, so the static callback has to reach its state
    // through this single instance.
    static Decisions& Instance()
    {
        static Decisions decisions;
        return decisions;
    }
    // Takes no lock, so it has to run before Init can start the worker thread that draws from the
    // same generator.
    void Seed(uint32_t seed) { m_random.seed(seed); }

    // Runs on the library's worker thread while the main thread may be stopping the run. Each
    // entry is denied with even odds, and the choice is stored by pid for Check to compare with
    // the driver's log.
    static void __stdcall Callback(_CHECK_LIST_ENTRY** entries, unsigned long count)
    {
        Decisions& self = Instance();
        unsigned holdMs;
        {
            std::lock_guard<std::mutex> lock(self.m_mutex);
            ++self.m_batches;
            for (unsigned long i = 0; i < count; ++i) {
                const bool deny = self.m_random() % 2 == 0;
                entries[i]->Deny = deny;
                ++self.m_shown[entries[i]->ProcessInfo->ProcessId];
                // A record shown again in a later batch gets a fresh decision that replaces the
                // old one, so Check compares against the last choice made.
                self.m_deny[entries[i]->ProcessInfo->ProcessId] = deny;
            }
            holdMs = self.m_random() % 4;  // so that a stop finds it running
        }
        // The sleep of 1 to 3 ms comes after the lock is released, so readers of the figures are
        // not held up by it.
        if (holdMs) {
            ::Sleep(holdMs);
        }
    }

    unsigned Batches()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_batches;
    }
    // Returns a copy, so the caller can walk it without holding the lock.
    std::map<uint32_t, unsigned> Shown()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_shown;
    }
    // Unknown pids (the console's) are allowed.
    bool Denied(uint32_t pid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_deny.find(pid);
        return it != m_deny.end() && it->second;
    }

private:
    std::mutex m_mutex;
    std::mt19937 m_random;
    unsigned m_batches = 0;
    std::map<uint32_t, unsigned> m_shown;
    std::map<uint32_t, bool> m_deny;
};

// Its own generator is drawn from on the main thread only and never depending on timing, so a seed
// and the same options repeat the plan of faults, points and delays. The callback's decisions may
// still differ, since they depend on how the records fall into batches.
class Stress {
public:
    Stress(uint32_t seed, unsigned consoleEvery) : m_random(seed), m_consoleEvery(consoleEvery)
    {
        // The xor gives the callback's generator a different seed from this class's own, so the
        // two do not draw the same sequence.
        Decisions::Instance().Seed(seed ^ 0x5bd1e995u);
        // An auto-reset event, at first not signalled: one successful wait uses up the signal, so
        // the next wait needs a new idle answer.
        m_idle.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        m_client.Reset();
        m_client.WatchIdle(m_idle.get());
    }

    bool Run(unsigned iterations)
    {
        for (unsigned i = 1; i <= iterations; ++i) {
            ++m_figures.iterations;
            // The first test keeps 0 from reaching the modulo. With 10, iterations 10, 20, 30 and
            // so on close a console and the others are monitoring runs.
            const bool console = m_consoleEvery && i % m_consoleEvery == 0;
            InjectFaults(console);
            bool ok = console ? ConsoleClose() : MonitoringRun();
            Collect();
            if (!ok) {
                return false;  // a hang leaves nothing to go on with
            }
        }
        return Drain();
    }

    // Judges each queued pid by its logged requests, allows plus denies: 0 is lost, 2 or more is
    // duplicated, even if they agree, and 1 is compared with the callback's choice. It belongs
    // after Drain, because until then a record may rightly still be held.
    void Check()
    {
        std::map<uint32_t, unsigned> shown = Decisions::Instance().Shown();
        for (uint32_t pid : m_queued) {
            auto allows = m_allows.find(pid);
            auto denies = m_denies.find(pid);
            const unsigned a = allows == m_allows.end() ? 0 : allows->second;
            const unsigned d = denies == m_denies.end() ? 0 : denies->second;
            if (a + d == 0) {
                ++m_figures.lost;
                std::fprintf(stderr, "gate_stress: no verdict for %u (%s)\n", static_cast<unsigned>(pid),
                             m_origin[pid].c_str());
            } else if (a + d > 1) {
                ++m_figures.duplicated;
            } else {
                ++m_figures.checked;
                // A pid the callback never saw reads as not denied, so one allow (d = 0) is right
                // for it and one deny (d = 1) is wrong.
                if ((d == 1) != Decisions::Instance().Denied(pid)) {
                    ++m_figures.wrong;
                }
            }
        }
        m_figures.batches = Decisions::Instance().Batches();
        for (const auto& entry : shown) {
            // Adds up showings, not records: one shown twice adds 2, and one that only a console
            // handled adds nothing.
            m_figures.fetched += entry.second;
        }
    }

    const Figures& Result() const { return m_figures; }

private:
    // Gives 0 to n - 1; n must not be 0.
    uint32_t Random(uint32_t n) { return static_cast<uint32_t>(m_random() % n); }

    // Makes 1 to 4 records and books them as queued, though the caller hands them to the driver
    // later. m_where must be set first, as it is copied for each pid.
    std::vector<_PROCESS_INFO> NewBatch()
    {
        std::vector<_PROCESS_INFO> records;
        const uint32_t n = 1 + Random(4);
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t pid = m_nextPid;
            // Pids are never reused, because every map here is keyed by pid and a repeat would
            // look like a duplicated verdict. A first batch of three gets 100000, 100004 and
            // 100008.
            m_nextPid += 4;
            m_queued.push_back(pid);
            m_origin[pid] = m_where;
            records.push_back(standin::MakeRecord(pid, L"C:\\stress\\held" + std::to_wstring(pid) + L".exe"));
        }
        m_figures.records += n;
        return records;
    }

    std::string Faulted() const { return m_fault ? std::string(", after ") + m_fault : std::string(); }

    // Between batches, one time in three. A console refused its start would
    // only show its error box, so it is not refused.
    void InjectFaults(bool console)
    {
        m_fault = nullptr;
        if (Random(3) != 0) {
            return;
        }
        Fault fault = static_cast<Fault>(Random(static_cast<uint32_t>(Fault::kCount)));
        if (console && fault == Fault::RefusedRegister) {
            fault = Fault::RefusedCount;
        }
        // Counted after the replacement above, so the table shows the fault really injected.
        ++m_figures.faults[static_cast<int>(fault)];
        m_fault = kFaultNames[static_cast<int>(fault)];
        switch (fault) {
        case Fault::RefusedCount:
            m_client.Refuse(IOCTL_GET_DISPATCH_COUNT, 1);
            break;
        case Fault::RefusedFetch:
            m_client.Refuse(IOCTL_GET_GRAY_LIST, 1);
            break;
        case Fault::RefusedDone:
            m_client.Refuse(IOCTL_DISPATCH_DONE, 1);
            break;
        case Fault::RefusedVerdict:
            m_client.Refuse(Random(2) ? IOCTL_ALLOW_PROCESS : IOCTL_DENY_PROCESS, 1);
            break;
        case Fault::Surplus:
            // The first argument is 1 to 3 and the second 0 to 523, always less than one 524-byte
            // record.
            m_client.Surplus(1 + Random(3), Random(sizeof(_PROCESS_INFO)), 1);
            break;
        case Fault::PendedRequest: {
            const uint32_t codes[] = {IOCTL_GET_DISPATCH_COUNT, IOCTL_GET_GRAY_LIST, IOCTL_DISPATCH_DONE,
                                      IOCTL_ALLOW_PROCESS};
            m_client.Pend(codes[Random(4)], 1, Random(20));
            break;
        }
        case Fault::RefusedStop:
            m_client.Refuse(IOCTL_STOP_MONITORING, 1);
            break;
        case Fault::RefusedRegister:
            m_client.Refuse(IOCTL_REGISTER_EVENT, 1);
            break;
        case Fault::kCount:
            break;
        }
    }

    // Deinit, timed; a refused stop is asked again, as an operator would.
    bool Stop()
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            const LARGE_INTEGER start = Now();
            std::atomic<bool> returned(false);
            unsigned long result = 0;
            // Deinit gets a thread of its own so that this one can give up after kHangMs instead
            // of hanging with it.
            std::thread stopper([&] {
                result = Deinit();
                returned = true;
            });
            const DWORD begin = ::GetTickCount();
            // The unsigned subtraction stays right when the tick count wraps around to 0.
            while (!returned && ::GetTickCount() - begin < kHangMs) {
                ::Sleep(1);
            }
            if (!returned) {
                ++m_figures.hangs;
                std::fprintf(stderr, "gate_stress: Deinit hung\n");
                stopper.detach();
                return false;
            }
            stopper.join();
            // Each attempt is timed by itself, a refused one included; two attempts are not added
            // together.
            m_figures.longestStopMs = std::max(m_figures.longestStopMs, MsSince(start));
            if (result == ERROR_SUCCESS) {
                return true;
            }
        }
        std::fprintf(stderr, "gate_stress: Deinit refused twice\n");
        return false;
    }

    bool Start()
    {
        if (Init(&Decisions::Callback) == ERROR_SUCCESS) {
            return true;
        }
        // A refused registration leaves a run half set up; it is ended and begun again.
        Deinit();
        return Init(&Decisions::Callback) == ERROR_SUCCESS;
    }

    bool MonitoringRun()
    {
        ++m_figures.monitorRuns;
        const Point point = static_cast<Point>(Random(static_cast<uint32_t>(Point::kCount)));
        // In the order of Point, whose value is the index.
        const char* const points[] = {"before Init", "after Init", "after a delay", "at an idle answer", "with Stop"};
        m_where = std::string("monitoring run, batch ") + points[static_cast<int>(point)] + ", iteration " +
                  std::to_string(m_figures.iterations) + Faulted();
        std::vector<_PROCESS_INFO> batch = NewBatch();
        // This point has to be handled before Start; the switch below then leaves it to its
        // default case.
        if (point == Point::BeforeInit) {
            m_client.Queue(batch);
        }
        if (!Start()) {
            std::fprintf(stderr, "gate_stress: Init failed\n");
            return false;
        }
        std::unique_ptr<std::thread> arriving;
        switch (point) {
        case Point::AfterInit:
            m_client.Queue(batch);
            break;
        case Point::AfterDelay:
            ::Sleep(Random(6));
            m_client.Queue(batch);
            break;
        case Point::AtIdleAnswer:
            // The records arrive as the driver answers a count with 0; the
            // stop comes after that, or they would never have arrived.
            ::ResetEvent(m_idle.get());
            // The reset comes first because a signal left by an earlier idle answer would end the
            // wait at once, before these records had arrived. The wait is bounded, and the stop
            // follows even if it times out.
            m_client.ArriveAfterIdle(batch);
            m_client.Queue({});
            ::WaitForSingleObject(m_idle.get(), kQuietTimeoutMs);
            break;
        case Point::WithStop:
            // The thread gets its own copy of the batch and races with the stop below. If it
            // loses, the records stay held until a later run answers them.
            arriving.reset(new std::thread([this, batch] { m_client.Queue(batch); }));
            break;
        default:
            break;
        }
        if (Random(2)) {
            ::Sleep(Random(4));
        }
        const bool stopped = Stop();
        // Joined before the return, so the batch is queued before the log is collected and the
        // next iteration begins.
        if (arriving) {
            arriving->join();
        }
        return stopped;
    }

    // The console monitors; a batch arrives as it is closed.
    bool ConsoleClose()
    {
        ++m_figures.consoleCloses;
        remote::Program app(L"KorvelGUI.exe");
        HWND main = app.Started() ? remote::WaitForWindow(app.Pid(), L"KorvelGUI") : nullptr;
        if (!main) {
            std::fprintf(stderr, "gate_stress: the console did not start\n");
            return false;
        }
        remote::Click(main, 1004);
        const DWORD begin = ::GetTickCount();
        // Clicking only asks for monitoring; the registered event shows that it has begun, so the
        // batch meets a console that is listening.
        while (!m_client.GetState().eventRegistered) {
            if (::GetTickCount() - begin > kHangMs) {
                std::fprintf(stderr, "gate_stress: the console did not start monitoring\n");
                return false;
            }
            ::Sleep(5);
        }
        const uint32_t order = Random(3);
        const char* const orders[] = {"queued, then closed", "closed while shown", "closed, then queued"};
        m_where = std::string("console ") + orders[order] + ", iteration " + std::to_string(m_figures.iterations) +
                  Faulted();
        std::vector<_PROCESS_INFO> batch = NewBatch();
        if (order == 0) {
            m_client.Queue(batch);  // and the close follows at once
        } else if (order == 1) {
            m_client.Queue(batch);
            remote::WaitForWindow(app.Pid(), L"Greylisted process", 5000);  // closed while shown
        }
        // The clock starts before the close is posted. Posting does not wait for the console, so
        // in the third order the batch is queued while it may be closing.
        const LARGE_INTEGER start = Now();
        ::PostMessageW(main, WM_CLOSE, 0, 0);
        if (order == 2) {
            m_client.Queue(batch);
        }
        if (app.WaitForExit(kHangMs) == STILL_ACTIVE) {
            ++m_figures.hangs;
            std::fprintf(stderr, "gate_stress: the console did not end\n");
            return false;
        }
        m_figures.longestCloseMs = std::max(m_figures.longestCloseMs, MsSince(start));
        return true;
    }

    // Everything still held is answered by one more run.
    bool Drain()
    {
        m_client.Refuse(IOCTL_GET_DISPATCH_COUNT, 0);
        if (!Start()) {
            return false;
        }
        const DWORD begin = ::GetTickCount();
        for (;;) {
            ::WaitForSingleObject(m_idle.get(), 100);
            const standin::State state = m_client.GetState();
            // All three must hold in the same snapshot: no record held, no request pending and no
            // signal the library has yet to take up. The wait above wakes on an idle answer, or
            // after 100 ms to look again.
            if (state.queued == 0 && state.pended == 0 && !state.eventSignalled) {
                break;
            }
            if (::GetTickCount() - begin > kQuietTimeoutMs) {
                std::fprintf(stderr, "gate_stress: records left held\n");
                // Not a failed return: the records left over have no verdict, and Check reports
                // each as lost.
                break;
            }
        }
        const bool stopped = Stop();
        Collect();
        return stopped;
    }

    // Adds the logged verdict requests to the totals by pid, then empties the log so that the next
    // call does not count them again. Reading and clearing are separate calls, which is why it
    // runs between runs and not during one.
    void Collect()
    {
        const DWORD self = ::GetCurrentProcessId();
        for (const standin::LogEntry& e : m_client.ReadLog()) {
            if (e.input == self) {
                continue;  // a host allows itself
            }
            if (e.code == IOCTL_ALLOW_PROCESS) {
                ++m_allows[e.input];
            } else if (e.code == IOCTL_DENY_PROCESS) {
                ++m_denies[e.input];
            }
        }
        m_client.ClearLog();
    }

    static LARGE_INTEGER Now()
    {
        LARGE_INTEGER now;
        ::QueryPerformanceCounter(&now);
        return now;
    }
    static double MsSince(LARGE_INTEGER start)
    {
        LARGE_INTEGER frequency;
        ::QueryPerformanceFrequency(&frequency);
        return static_cast<double>(Now().QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
    }

    standin::Client m_client;
    handles::UniqueKernelHandle m_idle;
    std::mt19937 m_random;
    unsigned m_consoleEvery;
    uint32_t m_nextPid = 100000;
    std::vector<uint32_t> m_queued;
    std::map<uint32_t, unsigned> m_allows, m_denies;
    std::map<uint32_t, std::string> m_origin;  // where each record met its run, for the report of a loss
    std::string m_where;
    // Points into kFaultNames, or is null when this iteration had no fault.
    const char* m_fault = nullptr;  // injected before this iteration
    Figures m_figures;
};

void Print(const Figures& f, uint32_t seed)
{
    std::printf("gate_stress, seed %u\n", static_cast<unsigned>(seed));
    std::printf("  iterations          %u (%u monitoring runs, %u console closes)\n", f.iterations, f.monitorRuns,
                f.consoleCloses);
    std::printf("  batches             %u shown to this program's callback\n", f.batches);
    std::printf("  records             %u queued, %u shown to this program's callback\n", f.records, f.fetched);
    std::printf("  faults by kind     ");
    for (int i = 0; i < static_cast<int>(Fault::kCount); ++i) {
        std::printf(" %s %u%s", kFaultNames[i], f.faults[i], i + 1 < static_cast<int>(Fault::kCount) ? "," : "\n");
    }
    std::printf("  verdicts            %u checked, %u lost, %u duplicated, %u not as decided\n", f.checked, f.lost,
                f.duplicated, f.wrong);
    std::printf("  hangs               %u\n", f.hangs);
    std::printf("  longest stop        Deinit %.1f ms, console close %.1f ms\n", f.longestStopMs, f.longestCloseMs);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    unsigned iterations = 1000, consoleEvery = 10;
    // The default seed varies from start to start; Print shows it, so that a failing run can be
    // tried again with --seed.
    uint32_t seed = static_cast<uint32_t>(::GetTickCount());
    for (int i = 1; i + 1 < argc; i += 2) {
        const unsigned long value = std::wcstoul(argv[i + 1], nullptr, 10);
        if (std::wcscmp(argv[i], L"--iterations") == 0) {
            iterations = static_cast<unsigned>(value);
        } else if (std::wcscmp(argv[i], L"--seed") == 0) {
            seed = static_cast<uint32_t>(value);
        } else if (std::wcscmp(argv[i], L"--console-every") == 0) {
            consoleEvery = static_cast<unsigned>(value);
        } else {
            std::fprintf(stderr, "usage: gate_stress [--iterations N] [--seed S] [--console-every K]\n");
            return 2;
        }
    }
    try {
        test_support::LoadedStandIn standIn(kServiceName);
        Stress stress(seed, consoleEvery);
        const bool finished = stress.Run(iterations);
        // Also done when Run gave up early; records still held at that point then count as lost.
        stress.Check();
        const Figures& f = stress.Result();
        Print(f, seed);
        // finished covers failures that no counter shows, such as a console that did not start or
        // a Deinit refused twice.
        const bool ok = finished && f.lost == 0 && f.duplicated == 0 && f.wrong == 0 && f.hangs == 0;
        std::printf("result: %s\n", ok ? "ok" : "FAILED");
        std::fflush(stdout);
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "gate_stress: %s\n", e.what());
        // 2 means that the test could not be carried out, as with bad arguments; 1 is kept for a
        // test that ran and failed.
        return 2;
    }
}
