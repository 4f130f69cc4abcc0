// korvelctl's hold mode with real processes. The test plays the gate
// device's registered client: it fetches the held records and sends the
// verdicts.
#include "request.h"
#include "support.h"
#include "tool_run.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "held_process.h"
#include "narrow.h"
#include "temp_files.h"

namespace standin_test {
namespace {

using test_support::ProgramDir;
using test_support::RunResult;
using test_support::SendFromAnotherProcess;
using test_support::ToolRun;

using standin::Narrow;

using test_support::Exists;
using test_support::Quoted;
using test_support::TempMarker;

std::string Contents(const std::wstring& path)
{
    FILE* file = _wfopen(path.c_str(), L"rb");
    if (!file)
        return {};
    std::string text;
    char chunk[256];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0)
        text.append(chunk, got);
    std::fclose(file);
    return text;
}

// Until the stand-in holds `count` records; false when korvelctl ended first
// or the time ran out.
::testing::AssertionResult WaitForQueued(standin::Client& client, uint32_t count, const ToolRun& run,
                                         DWORD timeoutMs = 20000)
{
    bool ended = false;
    const auto queued = WaitUntil([&] { return client.GetState().queued >= count || (ended = !run.Running()); },
                                  timeoutMs, std::to_string(count) + " held records");
    if (ended && client.GetState().queued < count)
        return ::testing::AssertionFailure() << "korvelctl ended before it held " << count << " records";
    return queued;
}

handles::UniqueKernelHandle OpenReal(uint32_t pid)
{
    return handles::UniqueKernelHandle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
}

std::wstring ImageOf(HANDLE process)
{
    wchar_t path[MAX_PATH];
    DWORD size = MAX_PATH;
    return QueryFullProcessImageNameW(process, 0, path, &size) ? std::wstring(path, size) : std::wstring();
}

DWORD ExitCodeOf(HANDLE process)
{
    DWORD code = 0;
    return GetExitCodeProcess(process, &code) ? code : static_cast<DWORD>(-1);
}

const std::wstring& ExeA()
{
    static const std::wstring path = ProgramDir() + L"standin_held_a.exe";
    return path;
}

const std::wstring& ExeB()
{
    static const std::wstring path = ProgramDir() + L"standin_held_b.exe";
    return path;
}

std::string Line(uint32_t pid, const std::wstring& image, const char* outcome)
{
    return std::to_string(pid) + " " + Narrow(image) + " " + outcome + "\n";
}

constexpr DWORD kNotFetched = ERROR_NOT_FOUND;  // STATUS_NOT_FOUND
constexpr DWORD kBusy = ERROR_BUSY;             // STATUS_DEVICE_BUSY

// The gate's client as the library is one: registered, so that its verdicts count.
struct Monitor {
    Monitor() : event(MakeEvent())
    {
        if (gate.Register(event.get()))
            throw std::runtime_error("cannot register");
    }
    Gate gate;
    handles::UniqueKernelHandle event;
};

// Processes of `exeName` that `parent` started and that still run.
size_t RunningChildren(DWORD parent, const wchar_t* exeName)
{
    handles::UniqueKernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot || snapshot.get() == INVALID_HANDLE_VALUE)
        throw std::runtime_error("CreateToolhelp32Snapshot failed");
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    size_t count = 0;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
        count += entry.th32ParentProcessID == parent && _wcsicmp(entry.szExeFile, exeName) == 0;
    return count;
}

using Hold = StandinTest;

TEST_F(Hold, TheDeniedNeverRunsAndTheAllowedIsResumed)
{
    const std::wstring markA = TempMarker(L"a");
    const std::wstring markB = TempMarker(L"b");
    ToolRun run(L"hold --timeout 60 " + Quoted(ExeA()) + L" " + Quoted(markA) + L" -- " + Quoted(ExeB()) + L" " +
                Quoted(markB));
    ASSERT_TRUE(WaitForQueued(*client, 2, run)) << run.Finish().output;

    Monitor monitor;
    Gate& gate = monitor.gate;
    const auto records = gate.Fetch(2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(std::wstring(records[0].ImagePath), ExeA());
    EXPECT_EQ(std::wstring(records[1].ImagePath), ExeB());
    const uint32_t pidA = records[0].ProcessId;
    const uint32_t pidB = records[1].ProcessId;

    // Live processes of those images that have not run yet.
    auto a = OpenReal(pidA);
    auto b = OpenReal(pidB);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(ImageOf(a.get()), ExeA());
    EXPECT_EQ(ImageOf(b.get()), ExeB());
    EXPECT_FALSE(IsSignalled(a.get(), 300));
    EXPECT_FALSE(IsSignalled(b.get(), 0));
    EXPECT_FALSE(Exists(markA));
    EXPECT_FALSE(Exists(markB));

    ASSERT_EQ(gate.SendPid(IOCTL_DENY_PROCESS, pidA), 0u);
    ASSERT_EQ(gate.SendPid(IOCTL_ALLOW_PROCESS, pidB), 0u);
    const RunResult result = run.Finish();
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    const size_t lineA = result.output.find(Line(pidA, ExeA(), "denied: terminated"));
    const size_t lineB = result.output.find(Line(pidB, ExeB(), "allowed: resumed"));
    ASSERT_NE(lineA, std::string::npos) << result.output;
    ASSERT_NE(lineB, std::string::npos) << result.output;
    EXPECT_LT(lineA, lineB);

    // A was ended by korvelctl before it printed, and never ran.
    EXPECT_TRUE(IsSignalled(a.get(), 0));
    EXPECT_EQ(ExitCodeOf(a.get()), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(Exists(markA));
    // B ran to its end and left its own id.
    ASSERT_TRUE(IsSignalled(b.get(), 10000));
    EXPECT_EQ(ExitCodeOf(b.get()), 0u);
    EXPECT_EQ(Contents(markB), std::to_string(pidB) + "\n");

    DeleteFileW(markB.c_str());
}

// One program held by korvelctl and a verdict given, or not given, in one of
// the ways below; then korvelctl's exit code and line, and what the program
// did: ran and left its own id, or was ended before it ran.
struct Held {
    std::unique_ptr<Monitor> monitor;  // the registered client, for the cases that have one
    std::unique_ptr<Request> pending;  // a verdict still pending while korvelctl waits
    uint32_t answeredBefore = 0;       // pids up to 4 times this were answered before the queue
    uint32_t pid = 0;
    handles::UniqueKernelHandle process;
    // The held record: its process is opened before any verdict ends it.
    void Take(uint32_t heldPid)
    {
        pid = heldPid;
        process = OpenReal(heldPid);
    }
};

struct VerdictCase {
    const char* name;
    const wchar_t* holdSeconds;
    std::function<void(standin::Client&, Held&)> before;  // before korvelctl starts, when given
    std::function<void(standin::Client&, Held&)> answer;  // once the program is held
    DWORD exitCode;
    const char* outcome;
};

void PrintTo(const VerdictCase& c, std::ostream* os)
{
    *os << c.name;
}

const VerdictCase kVerdictCases[] = {
    {"OnlyASuccessfulVerdictForTheHeldPidCounts", L"3", nullptr,
     [](standin::Client& client, Held& held) {
         held.monitor.reset(new Monitor);
         Gate& gate = held.monitor->gate;
         // Another record in the same batch, so that a verdict for its pid succeeds.
         client.Queue(MakeRecords(0, 1));
         const auto records = gate.Fetch(2);
         ASSERT_EQ(records.size(), 2u);
         held.Take(records[0].ProcessId);
         client.Refuse(IOCTL_ALLOW_PROCESS, 1);
         ASSERT_EQ(gate.SendPid(IOCTL_ALLOW_PROCESS, held.pid), kRefused);
         ASSERT_EQ(gate.SendPid(IOCTL_ALLOW_PROCESS, records[1].ProcessId), 0u);
         ASSERT_EQ(gate.SendPid(IOCTL_DISPATCH_DONE, held.pid), 0u);
     },
     3, "no verdict: terminated"},
    // The registered client answers, before korvelctl queues its process,
    // every pid that process can get: each from 4 to past the newest one
    // now, plus room for the processes and threads started meanwhile. A
    // reused pid must not pass on such an old verdict.
    {"AVerdictLoggedBeforeTheQueueDoesNotCount", L"2",
     [](standin::Client& client, Held& held) {
         uint32_t newest = 0;
         {
             standin::HeldProcess probe({ExeA(), TempMarker(L"probe")});
             newest = probe.Pid();
         }
         constexpr uint32_t kRoom = 1024;
         const uint32_t answered = newest / 4 + kRoom;
         ASSERT_LE(answered + 100, static_cast<uint32_t>(STANDIN_LOG_CAPACITY))
             << "pid " << newest << ": too many to answer in one log";
         std::vector<_PROCESS_INFO> old;
         for (uint32_t i = 1; i <= answered; ++i)
             old.push_back(standin::MakeRecord(4 * i, L"C:\\old.exe"));
         held.monitor.reset(new Monitor);
         client.Queue(old);
         ASSERT_EQ(held.monitor->gate.Fetch(answered).size(), answered);
         for (uint32_t i = 1; i <= answered; ++i)
             ASSERT_EQ(held.monitor->gate.SendPid(IOCTL_ALLOW_PROCESS, 4 * i), 0u);
         held.answeredBefore = answered;
     },
     [](standin::Client&, Held& held) {
         const uint32_t answered = held.answeredBefore;
         const auto records = held.monitor->gate.Fetch(1);
         ASSERT_EQ(records.size(), 1u);
         held.Take(records[0].ProcessId);
         ASSERT_TRUE(held.pid % 4 == 0 && held.pid / 4 <= answered)
             << "pid " << held.pid << " was not answered before the queue";
     },
     3, "no verdict: terminated"},
    // The faults of a gate that any process could answer, with real
    // processes: another process's verdict, one from an open that is not
    // registered, and one still pending.
    {"AVerdictFromAnotherProcessDoesNotCount", L"60", nullptr,
     [](standin::Client&, Held& held) {
         held.monitor.reset(new Monitor);
         // While the monitor decides, another process tries to fetch and to allow.
         EXPECT_EQ(SendFromAnotherProcess(IOCTL_GET_GRAY_LIST, nullptr, sizeof(_PROCESS_INFO)).error, kBusy);
         const auto records = held.monitor->gate.Fetch(1);
         ASSERT_EQ(records.size(), 1u) << "the other process took nothing";
         held.Take(records[0].ProcessId);
         EXPECT_EQ(SendFromAnotherProcess(IOCTL_ALLOW_PROCESS, &held.pid).error, kBusy);
         ASSERT_EQ(held.monitor->gate.SendPid(IOCTL_DENY_PROCESS, held.pid), 0u);
     },
     0, "denied: terminated"},
    {"AVerdictOfAnOpenThatIsNotRegisteredDoesNotCount", L"2", nullptr,
     [](standin::Client&, Held& held) {
         Gate unregistered;
         const auto records = unregistered.Fetch(1);
         ASSERT_EQ(records.size(), 1u);
         held.Take(records[0].ProcessId);
         ASSERT_EQ(unregistered.SendPid(IOCTL_ALLOW_PROCESS, held.pid), 0u);
     },
     3, "no verdict: terminated"},
    {"AVerdictStillPendingIsNoVerdict", L"2", nullptr,
     [](standin::Client& client, Held& held) {
         held.monitor.reset(new Monitor);
         const auto records = held.monitor->gate.Fetch(1);
         ASSERT_EQ(records.size(), 1u);
         held.Take(records[0].ProcessId);
         client.Pend(IOCTL_ALLOW_PROCESS, 1, standin::Client::kHold);
         held.pending.reset(new Request(held.monitor->gate.get(), IOCTL_ALLOW_PROCESS, Bytes(held.pid), 0));
         ASSERT_EQ(held.pending->Sent(), static_cast<DWORD>(ERROR_IO_PENDING));
     },
     3, "no verdict: terminated"},
    {"AVerdictCountsOnceItHasCompleted", L"20", nullptr,
     [](standin::Client& client, Held& held) {
         held.monitor.reset(new Monitor);
         const auto records = held.monitor->gate.Fetch(1);
         ASSERT_EQ(records.size(), 1u);
         held.Take(records[0].ProcessId);
         // Pending for many of korvelctl's looks at the log before it completes.
         client.Pend(IOCTL_ALLOW_PROCESS, 1, 1500);
         Request allow(held.monitor->gate.get(), IOCTL_ALLOW_PROCESS, Bytes(held.pid), 0);
         ASSERT_EQ(allow.Sent(), static_cast<DWORD>(ERROR_IO_PENDING));
         EXPECT_EQ(allow.Finish(), 0u);
     },
     0, "allowed: resumed"},
};

class HoldVerdict : public StandinTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(HoldVerdict, DecidesWhetherTheProgramRuns)
{
    const VerdictCase& c = GetParam();
    Held held;
    if (c.before) {
        c.before(*client, held);
        if (HasFatalFailure())
            return;
    }
    const std::wstring mark = TempMarker(L"verdict");
    ToolRun run(std::wstring(L"hold --timeout ") + c.holdSeconds + L" " + Quoted(ExeA()) + L" " + Quoted(mark));
    ASSERT_TRUE(WaitForQueued(*client, 1, run)) << run.Finish().output;
    c.answer(*client, held);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(held.process) << "pid " << held.pid;

    const RunResult result = run.Finish();
    EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
    EXPECT_NE(result.output.find(Line(held.pid, ExeA(), c.outcome)), std::string::npos) << result.output;
    if (std::string(c.outcome) == "allowed: resumed") {
        ASSERT_TRUE(IsSignalled(held.process.get(), 10000));
        EXPECT_EQ(ExitCodeOf(held.process.get()), 0u);
        EXPECT_EQ(Contents(mark), std::to_string(held.pid) + "\n");
        DeleteFileW(mark.c_str());
    } else {
        // Ended by korvelctl before it printed: it never ran.
        EXPECT_TRUE(IsSignalled(held.process.get(), 0));
        const bool denied = std::string(c.outcome) == "denied: terminated";
        EXPECT_EQ(ExitCodeOf(held.process.get()), static_cast<DWORD>(denied ? ERROR_ACCESS_DENIED : ERROR_TIMEOUT));
        EXPECT_FALSE(Exists(mark));
    }
}

INSTANTIATE_TEST_SUITE_P(Hold, HoldVerdict, ::testing::ValuesIn(kVerdictCases),
                         [](const ::testing::TestParamInfo<VerdictCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(Hold, AHeldProcessGoesWhenKorvelctlIsKilled)
{
    const std::wstring mark = TempMarker(L"f");
    ToolRun run(L"hold --timeout 60 " + Quoted(ExeA()) + L" " + Quoted(mark));
    ASSERT_TRUE(WaitForQueued(*client, 1, run)) << run.Finish().output;
    Gate gate;
    const auto records = gate.Fetch(1);
    ASSERT_EQ(records.size(), 1u);
    auto process = OpenReal(records[0].ProcessId);
    ASSERT_TRUE(process);
    EXPECT_FALSE(IsSignalled(process.get(), 200));
    const DWORD korvelctl = run.Pid();
    EXPECT_EQ(RunningChildren(korvelctl, L"standin_held_a.exe"), 1u);

    run.Kill();
    EXPECT_TRUE(IsSignalled(process.get(), 5000));
    EXPECT_TRUE(WaitUntil([&] { return RunningChildren(korvelctl, L"standin_held_a.exe") == 0; }, 5000,
                          "the held program's end"));
    EXPECT_FALSE(Exists(mark));
}

TEST_F(Hold, AProgramThatCannotStartHoldsNothing)
{
    const std::wstring mark = TempMarker(L"e");
    ToolRun run(L"hold " + Quoted(ExeA()) + L" " + Quoted(mark) + L" -- C:\\nowhere\\missing.exe");
    const DWORD korvelctl = run.Pid();
    const RunResult result = run.Finish();
    EXPECT_EQ(result.exitCode, 1u) << result.output;
    EXPECT_NE(result.output.find("cannot start C:\\nowhere\\missing.exe"), std::string::npos) << result.output;
    EXPECT_EQ(client->GetState().queued, 0u);
    // Once the first program is gone, whatever it would have written is there.
    EXPECT_TRUE(WaitUntil([&] { return RunningChildren(korvelctl, L"standin_held_a.exe") == 0; }, 10000,
                          "the held program's end"));
    EXPECT_FALSE(Exists(mark));
}

// The command line hold builds gives each program its arguments back.
TEST(HoldCommandLine, QuotingRoundTrips)
{
    const std::vector<std::wstring> words = {L"prog.exe",  L"plain",         L"two words", L"",
                                             L"\"",        L"a\\\"b",        L"C:\\dir\\", L"C:\\my dir\\",
                                             L"tab\there", L"back\\\\slash", L"\\\\\"x\\"};
    const std::wstring line = standin::BuildCommandLine(words);
    int count = 0;
    LPWSTR* parsed = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(parsed, nullptr);
    std::vector<std::wstring> back(parsed, parsed + count);
    LocalFree(parsed);
    EXPECT_EQ(back, words) << Narrow(line);
    EXPECT_EQ(standin::QuoteArgument(L"plain"), L"plain");
    EXPECT_EQ(standin::QuoteArgument(L"a b"), L"\"a b\"");
}

}  // namespace
}  // namespace standin_test
