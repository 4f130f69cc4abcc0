// korvelctl's hold mode with real processes. The test plays the gate
// device's client: it fetches the held records and sends the verdicts.
#include "support.h"
#include "tool_run.h"

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "held_process.h"
#include "narrow.h"

namespace standin_test {
namespace {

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

using Hold = StandinTest;

TEST_F(Hold, TheDeniedNeverRunsAndTheAllowedIsResumed)
{
    const std::wstring markA = Marker(L"a");
    const std::wstring markB = Marker(L"b");
    ToolRun run(L"hold --timeout 60 " + Quoted(ExeA()) + L" " + Quoted(markA) + L" -- " + Quoted(ExeB()) + L" " +
                Quoted(markB));
    ASSERT_TRUE(WaitForQueued(*client, 2, run)) << run.Finish().output;

    Gate gate;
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
    Gate gate;
    const auto records = gate.Fetch(1);
    ASSERT_EQ(records.size(), 1u);
    const uint32_t pid = records[0].ProcessId;
    auto process = OpenReal(pid);
    ASSERT_TRUE(process);

    client->Refuse(IOCTL_ALLOW_PROCESS, 1);
    ASSERT_EQ(gate.SendPid(IOCTL_ALLOW_PROCESS, pid), kRefused);
    ASSERT_EQ(gate.SendPid(IOCTL_ALLOW_PROCESS, pid + 4), 0u);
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
    // Allows for every small pid, so that the one the held process gets was
    // answered before it existed: a reused pid must not pass on that.
    constexpr uint32_t kLastPid = 4 * 2000;
    Gate gate;
    for (uint32_t pid = 4; pid <= kLastPid; pid += 4)
        ASSERT_EQ(gate.SendPid(IOCTL_ALLOW_PROCESS, pid), 0u);

    const std::wstring mark = Marker(L"d");
    ToolRun run(L"hold --timeout 2 " + Quoted(ExeA()) + L" " + Quoted(mark));
    ASSERT_TRUE(WaitForQueued(*client, 1, run)) << run.Finish().output;
    const auto records = gate.Fetch(1);
    ASSERT_EQ(records.size(), 1u);
    const uint32_t pid = records[0].ProcessId;
    const RunResult result = run.Finish();
    if (pid % 4 || pid > kLastPid)
        GTEST_SKIP() << "pid " << pid << " is outside the answered range";
    EXPECT_EQ(result.exitCode, 3u) << result.output;
    EXPECT_NE(result.output.find(Line(pid, ExeA(), "no verdict: terminated")), std::string::npos) << result.output;
    EXPECT_FALSE(Exists(mark));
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

    run.Kill();
    EXPECT_TRUE(IsSignalled(process.get(), 5000));
    EXPECT_FALSE(Exists(mark));
}

TEST_F(Hold, AProgramThatCannotStartHoldsNothing)
{
    const std::wstring mark = Marker(L"e");
    ToolRun run(L"hold " + Quoted(ExeA()) + L" " + Quoted(mark) + L" -- C:\\nowhere\\missing.exe");
    const RunResult result = run.Finish();
    EXPECT_EQ(result.exitCode, 1u) << result.output;
    EXPECT_NE(result.output.find("cannot start C:\\nowhere\\missing.exe"), std::string::npos) << result.output;
    EXPECT_EQ(client->GetState().queued, 0u);
    Sleep(300);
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
