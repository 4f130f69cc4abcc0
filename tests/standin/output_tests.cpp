// korvelctl writes paths as they are: UTF-8 into a pipe or a file, wide
// characters to a console. A held program's path outside ASCII shows it.
#include "support.h"
#include "tool_run.h"

#include <string>
#include <vector>

namespace standin_test {
namespace {

using test_support::ProgramDir;
using test_support::RunResult;
using test_support::ToolRun;

// standin_held_a.exe copied to a folder and a name outside ASCII.
class MarkedCopy {
public:
    // `tag` keeps each test's copy apart: an allowed copy may still run.
    explicit MarkedCopy(const wchar_t* tag)
    {
        wchar_t temp[MAX_PATH];
        const DWORD length = GetTempPathW(MAX_PATH, temp);
        m_dir = std::wstring(temp, length) + L"korvel \u00e9t\u00e9 " + std::to_wstring(GetCurrentProcessId()) + L" " +
                tag;
        CreateDirectoryW(m_dir.c_str(), nullptr);
        m_exe = m_dir + L"\\\u0416\u00ebld \u65e5\u672c.exe";
        m_ok = CopyFileW((ProgramDir() + L"standin_held_a.exe").c_str(), m_exe.c_str(), FALSE) != FALSE;
        m_marker = m_dir + L"\\ran.txt";
    }
    ~MarkedCopy()
    {
        DeleteFileW(m_marker.c_str());
        DeleteFileW(m_exe.c_str());
        RemoveDirectoryW(m_dir.c_str());
    }
    MarkedCopy(const MarkedCopy&) = delete;
    MarkedCopy& operator=(const MarkedCopy&) = delete;

    bool ok() const { return m_ok; }
    const std::wstring& exe() const { return m_exe; }
    std::wstring Arguments() const { return L"hold --timeout 30 \"" + m_exe + L"\" \"" + m_marker + L"\""; }

private:
    std::wstring m_dir, m_exe, m_marker;
    bool m_ok = false;
};

std::string Utf8(const std::wstring& text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string out(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], size, nullptr, nullptr);
    return out;
}

// Plays the monitor: registered before korvelctl runs (it counts only the
// registered client's verdicts), it allows the one record held.
struct Monitor {
    Monitor() : event(MakeEvent()) { EXPECT_EQ(0u, gate.Register(event.get())); }
    handles::UniqueKernelHandle event;
    Gate gate;
};

// Returns the pid it allowed.
uint32_t AllowTheHeldOne(standin::Client& client, Monitor& monitor)
{
    EXPECT_TRUE(WaitUntil([&] { return client.GetState().queued >= 1; }, 20000, "the held program's record"));
    Gate& gate = monitor.gate;
    const std::vector<_PROCESS_INFO> records = gate.Fetch(1);
    if (records.size() != 1)
        return 0;
    EXPECT_EQ(0u, gate.SendPid(IOCTL_ALLOW_PROCESS, records[0].ProcessId));
    return records[0].ProcessId;
}

}  // namespace

using Output = StandinTest;

TEST_F(Output, PathsGoIntoAPipeAsUtf8)
{
    MarkedCopy copy(L"pipe");
    ASSERT_TRUE(copy.ok());
    Monitor monitor;
    ToolRun run(copy.Arguments());
    const uint32_t pid = AllowTheHeldOne(*client, monitor);
    const RunResult result = run.Finish();
    EXPECT_EQ(0u, result.exitCode) << result.output;
    const std::string path = Utf8(copy.exe());
    EXPECT_NE(std::string::npos, result.output.find("holding " + std::to_string(pid) + " " + path + "\n"))
        << result.output;
    EXPECT_NE(std::string::npos, result.output.find(std::to_string(pid) + " " + path + " allowed: resumed\n"))
        << result.output;
    EXPECT_EQ(std::string::npos, result.output.find('?')) << result.output;
}

// This program's own console, inherited by korvelctl as its output; read
// back from the console's screen once korvelctl has ended.
TEST_F(Output, PathsGoToAConsoleAsWideCharacters)
{
    MarkedCopy copy(L"console");
    ASSERT_TRUE(copy.ok());
    // A console of its own, whatever this program was started with; its
    // standard handles stay as they are.
    FreeConsole();
    ASSERT_TRUE(AllocConsole()) << GetLastError();
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, screen);
    DWORD mode = 0;
    ASSERT_TRUE(GetConsoleMode(screen, &mode)) << "a console's screen";
    CONSOLE_SCREEN_BUFFER_INFO before{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &before));

    std::wstring line = L"\"" + ProgramDir() + L"korvelctl.exe\" " + copy.Arguments();
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = screen;
    si.hStdError = screen;
    PROCESS_INFORMATION pi{};
    Monitor monitor;
    ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    const uint32_t pid = AllowTheHeldOne(*client, monitor);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 30000));
    DWORD exitCode = 1;
    GetExitCodeProcess(pi.hProcess, &exitCode);
    EXPECT_EQ(0u, exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    // The lines written since `before`, as the console holds them.
    CONSOLE_SCREEN_BUFFER_INFO after{};
    ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &after));
    std::wstring shown;
    for (SHORT row = before.dwCursorPosition.Y; row <= after.dwCursorPosition.Y; ++row) {
        std::wstring cells(static_cast<size_t>(after.dwSize.X), L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(screen, &cells[0], after.dwSize.X, COORD{0, row}, &read);
        cells.resize(read);
        shown += cells.substr(0, cells.find_last_not_of(L' ') + 1) + L"\n";
    }
    CloseHandle(screen);
    FreeConsole();
    const std::wstring expected = std::to_wstring(pid) + L" " + copy.exe() + L" allowed: resumed";
    EXPECT_NE(std::wstring::npos, shown.find(expected)) << Utf8(shown);
    EXPECT_NE(std::wstring::npos, shown.find(L"holding " + std::to_wstring(pid) + L" " + copy.exe())) << Utf8(shown);
}

}  // namespace standin_test
