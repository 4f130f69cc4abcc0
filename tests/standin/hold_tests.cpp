// korvelctl's hold mode with real processes. The test plays the gate
// device's registered client: it fetches the held records and sends the
// verdicts.
#include "request.h"
#include "support.h"
#include "tool_run.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "held_process.h"
#include "narrow.h"

namespace standin_test {
namespace {

using test_support::ToolRun;
using test_support::RunResult;
using test_support::SendFromAnotherProcess;
using test_support::ProgramDir;

using standin::Narrow;

// A marker file that does not exist yet; the space tries the quoting.
std::wstring Marker(const wchar_t* tag)
{
    wchar_t dir[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, dir);
    EXPECT_GT(length, 0u);
    const std::wstring path = std::wstring(dir, length) + L"korvel hold " +
                              std::to_wstring(GetCurrentProcessId()) + L" " + tag + L".txt";
    DeleteFileW(path.c_str());
    return path;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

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

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

// Until the stand-in holds `count` records; false when korvelctl ended first
// or the time ran out.
bool WaitForQueued(standin::Client& client, uint32_t count, const ToolRun& run, DWORD timeoutMs = 20000)
{
    const DWORD start = GetTickCount();
    while (client.GetState().queued < count) {
        if (!run.Running() || GetTickCount() - start > timeoutMs)
            return false;
        Sleep(20);
    }
    return true;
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
    const std::wstring markA = Marker(L"a");
    const std::wstring markB = Marker(L"b");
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

TEST_F(Hold, OnlyASuccessfulVerdictForTheHeldPidCounts)
{
    const std::wstring mark = Marker(L"c");
    ToolRun run(L"hold --timeout 3 " + Quoted(ExeA()) + L" " + Quoted(mark));
    ASSERT_TRUE(WaitForQueued(*client, 1, run)) << run.Finish().output;
    Monitor monitor;
    Gate& gate = monitor.gate;
    // Another record in the same batch, so that a verdict for its pid succeeds.
    client->Queue(MakeRecords(0, 1));
    const auto records = gate.Fetch(2);
    ASSERT_EQ(records.size(), 2u);
    const uint32_t pid = records[0].ProcessId;
    auto process = OpenReal(pid);
    ASSERT_TRUE(process);

    client->Refuse(IOCTL_ALLOW_PROCESS, 1);
    ASSERT_EQ(gate.SendPid(IOCTL_ALLOW_PROCESS, pid), kRefused);
    ASSERT_EQ(gate.SendPid(IOCTL_ALLOW_PROCESS, records[1].ProcessId), 0u);
    ASSERT_EQ(gate.SendPid(IOCTL_DISPATCH_DONE, pid), 0u);

    const RunResult result = run.Finish();
    EXPECT_EQ(result.exitCode, 3u) << result.output;
    EXPECT_NE(result.output.find(Line(pid, ExeA(), "no verdict: terminated")), std::string::npos) << result.output;
    EXPECT_TRUE(IsSignalled(process.get(), 0));
    EXPECT_EQ(ExitCodeOf(process.get()), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_FALSE(Exists(mark));
}

TEST_F(Hold, AVerdictLoggedBeforeTheQueueDoesNotCount)
{
    // The registered client answers, before korvelctl queues its process,
    // every pid that process can get: each from 4 to past the newest one
    // now, plus room for the processes and threads started meanwhile. A
    // reused pid must not pass on such an old verdict.
    uint32_t newest = 0;
    {
        standin::HeldProcess probe({ExeA(), Marker(L"probe")});
        newest = probe.Pid();
    }
    constexpr uint32_t kRoom = 1024;
    const uint32_t answered = newest / 4 + kRoom;
    ASSERT_LE(answered + 100, static_cast<uint32_t>(STANDIN_LOG_CAPACITY))
        << "pid " << newest << ": too many to answer in one log";
    std::vector<_PROCESS_INFO> old;
    for (uint32_t i = 1; i <= answered; ++i)
        old.push_back(standin::MakeRecord(4 * i, L"C:\\old.exe"));
    Monitor monitor;
    Gate& gate = monitor.gate;
    client->Queue(old);
    ASSERT_EQ(gate.Fetch(answered).size(), answered);
    for (uint32_t i = 1; i <= answered; ++i)
        ASSERT_EQ(gate.SendPid(IOCTL_ALLOW_PROCESS, 4 * i), 0u);

    const std::wstring mark = Marker(L"d");
    ToolRun run(L"hold --timeout 2 " + Quoted(ExeA()) + L" " + Quoted(mark));
    ASSERT_TRUE(WaitForQueued(*client, 1, run)) << run.Finish().output;
    const auto records = gate.Fetch(1);
    ASSERT_EQ(records.size(), 1u);
    const uint32_t pid = records[0].ProcessId;
    ASSERT_TRUE(pid % 4 == 0 && pid / 4 <= answered) << "pid " << pid << " was not answered before the queue";
    const RunResult result = run.Finish();
    EXPECT_EQ(result.exitCode, 3u) << result.output;
    EXPECT_NE(result.output.find(Line(pid, ExeA(), "no verdict: terminated")), std::string::npos) << result.output;
    EXPECT_FALSE(Exists(mark));
}

// The faults of a gate that any process could answer, with real processes:
// another process's verdict, one from an open that is not registered, and
// one still pending.
TEST_F(Hold, AVerdictFromAnotherProcessDoesNotCount)
{
    const std::wstring mark = Marker(L"g");
    ToolRun run(L"hold --timeout 60 " + Quoted(ExeA()) + L" " + Quoted(mark));
    ASSERT_TRUE(WaitForQueued(*client, 1, run)) << run.Finish().output;
    Monitor monitor;
    // While the monitor decides, another process tries to fetch and to allow.
    EXPECT_EQ(SendFromAnotherProcess(IOCTL_GET_GRAY_LIST, nullptr, sizeof(_PROCESS_INFO)).error, kBusy);
    const auto records = monitor.gate.Fetch(1);
    ASSERT_EQ(records.size(), 1u) << "the other process took nothing";
    const uint32_t held = records[0].ProcessId;
    EXPECT_EQ(SendFromAnotherProcess(IOCTL_ALLOW_PROCESS, &held).error, kBusy);
    ASSERT_EQ(monitor.gate.SendPid(IOCTL_DENY_PROCESS, held), 0u);
    const RunResult result = run.Finish();
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    EXPECT_NE(result.output.find(Line(held, ExeA(), "denied: terminated")), std::string::npos) << result.output;
    EXPECT_FALSE(Exists(mark));
}

TEST_F(Hold, AVerdictOfAnOpenThatIsNotRegisteredDoesNotCount)
{
    const std::wstring mark = Marker(L"h");
    ToolRun run(L"hold --timeout 2 " + Quoted(ExeA()) + L" " + Quoted(mark));
    ASSERT_TRUE(WaitForQueued(*client, 1, run)) << run.Finish().output;
    Gate unregistered;
    const auto records = unregistered.Fetch(1);
    ASSERT_EQ(records.size(), 1u);
    const uint32_t pid = records[0].ProcessId;
    ASSERT_EQ(unregistered.SendPid(IOCTL_ALLOW_PROCESS, pid), 0u);
    const RunResult result = run.Finish();
    EXPECT_EQ(result.exitCode, 3u) << result.output;
    EXPECT_NE(result.output.find(Line(pid, ExeA(), "no verdict: terminated")), std::string::npos) << result.output;
    EXPECT_FALSE(Exists(mark));
}

TEST_F(Hold, AVerdictStillPendingIsNoVerdict)
{
    const std::wstring mark = Marker(L"i");
    ToolRun run(L"hold --timeout 2 " + Quoted(ExeA()) + L" " + Quoted(mark));
    ASSERT_TRUE(WaitForQueued(*client, 1, run)) << run.Finish().output;
    Monitor monitor;
    const auto records = monitor.gate.Fetch(1);
    ASSERT_EQ(records.size(), 1u);
    const uint32_t pid = records[0].ProcessId;
    auto process = OpenReal(pid);
    ASSERT_TRUE(process);
    client->Pend(IOCTL_ALLOW_PROCESS, 1, standin::Client::kHold);
    Request allow(monitor.gate.get(), IOCTL_ALLOW_PROCESS, Bytes(pid), 0);
    ASSERT_EQ(allow.Sent(), static_cast<DWORD>(ERROR_IO_PENDING));

    const RunResult result = run.Finish();
    EXPECT_EQ(result.exitCode, 3u) << result.output;
    EXPECT_NE(result.output.find(Line(pid, ExeA(), "no verdict: terminated")), std::string::npos) << result.output;
    EXPECT_TRUE(IsSignalled(process.get(), 0));
    EXPECT_EQ(ExitCodeOf(process.get()), static_cast<DWORD>(ERROR_TIMEOUT));
    EXPECT_FALSE(Exists(mark));
}

TEST_F(Hold, AVerdictCountsOnceItHasCompleted)
{
    const std::wstring mark = Marker(L"j");
    ToolRun run(L"hold --timeout 20 " + Quoted(ExeA()) + L" " + Quoted(mark));
    ASSERT_TRUE(WaitForQueued(*client, 1, run)) << run.Finish().output;
    Monitor monitor;
    const auto records = monitor.gate.Fetch(1);
    ASSERT_EQ(records.size(), 1u);
    const uint32_t pid = records[0].ProcessId;
    auto process = OpenReal(pid);
    ASSERT_TRUE(process);
    // Pending for many of korvelctl's looks at the log before it completes.
    client->Pend(IOCTL_ALLOW_PROCESS, 1, 1500);
    Request allow(monitor.gate.get(), IOCTL_ALLOW_PROCESS, Bytes(pid), 0);
    ASSERT_EQ(allow.Sent(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(allow.Finish(), 0u);

    const RunResult result = run.Finish();
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    EXPECT_NE(result.output.find(Line(pid, ExeA(), "allowed: resumed")), std::string::npos) << result.output;
    ASSERT_TRUE(IsSignalled(process.get(), 10000));
    EXPECT_EQ(ExitCodeOf(process.get()), 0u);
    EXPECT_EQ(Contents(mark), std::to_string(pid) + "\n");
    DeleteFileW(mark.c_str());
}

TEST_F(Hold, AHeldProcessGoesWhenKorvelctlIsKilled)
{
    const std::wstring mark = Marker(L"f");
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
    EXPECT_TRUE(WaitUntil([&] { return RunningChildren(korvelctl, L"standin_held_a.exe") == 0; }, 5000, "the held program's end"));
    EXPECT_FALSE(Exists(mark));
}

TEST_F(Hold, AProgramThatCannotStartHoldsNothing)
{
    const std::wstring mark = Marker(L"e");
    ToolRun run(L"hold " + Quoted(ExeA()) + L" " + Quoted(mark) + L" -- C:\\nowhere\\missing.exe");
    const DWORD korvelctl = run.Pid();
    const RunResult result = run.Finish();
    EXPECT_EQ(result.exitCode, 1u) << result.output;
    EXPECT_NE(result.output.find("cannot start C:\\nowhere\\missing.exe"), std::string::npos) << result.output;
    EXPECT_EQ(client->GetState().queued, 0u);
    // Once the first program is gone, whatever it would have written is there.
    EXPECT_TRUE(WaitUntil([&] { return RunningChildren(korvelctl, L"standin_held_a.exe") == 0; }, 10000, "the held program's end"));
    EXPECT_FALSE(Exists(mark));
}

// The command line hold builds gives each program its arguments back.
TEST(HoldCommandLine, QuotingRoundTrips)
{
    const std::vector<std::wstring> words = {L"prog.exe",   L"plain",        L"two words", L"",
                                             L"\"",         L"a\\\"b",       L"C:\\dir\\", L"C:\\my dir\\",
                                             L"tab\there",  L"back\\\\slash", L"\\\\\"x\\"};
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
