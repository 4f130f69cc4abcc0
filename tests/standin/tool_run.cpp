#include "tool_run.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace standin_test {

ToolRun::ToolRun(const std::wstring& arguments, const wchar_t* program)
{
    const std::wstring path = ProgramDir() + program;
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE readRaw = nullptr;
    HANDLE writeRaw = nullptr;
    if (!CreatePipe(&readRaw, &writeRaw, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    m_readEnd.reset(readRaw);
    handles::UniqueKernelHandle writeEnd(writeRaw);
    SetHandleInformation(m_readEnd.get(), HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = writeEnd.get();
    std::wstring commandLine = L"\"" + path + L"\" " + arguments;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(path.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process))
        throw std::runtime_error("cannot start a program of the test folder");
    m_process.reset(process.hProcess);
    handles::UniqueKernelHandle thread(process.hThread);
    // Only the child's copy of the write end is left: the reader sees its end.
    writeEnd.reset();
    m_reader = std::thread([this] { Read(); });
}

ToolRun::~ToolRun() { Stop(); }

// Reads until korvelctl has ended and its output is drained. Not until the
// pipe's end: a process it started may hold a copy of the write end.
void ToolRun::Read()
{
    char chunk[4096];
    for (;;) {
        const bool ended = WaitForSingleObject(m_process.get(), 0) == WAIT_OBJECT_0;
        DWORD available = 0;
        if (!PeekNamedPipe(m_readEnd.get(), nullptr, 0, nullptr, &available, nullptr))
            return;
        if (available == 0) {
            if (ended)
                return;
            Sleep(5);
            continue;
        }
        DWORD got = 0;
        if (!ReadFile(m_readEnd.get(), chunk, std::min<DWORD>(available, sizeof(chunk)), &got, nullptr) || !got)
            return;
        std::lock_guard<std::mutex> hold(m_lock);
        m_output.append(chunk, got);
    }
}

void ToolRun::Stop()
{
    if (m_process && WaitForSingleObject(m_process.get(), 0) != WAIT_OBJECT_0) {
        TerminateProcess(m_process.get(), 99);
        WaitForSingleObject(m_process.get(), 5000);
    }
    if (m_reader.joinable())
        m_reader.join();
}

bool ToolRun::Running() const { return WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT; }

RunResult ToolRun::Finish(DWORD timeoutMs)
{
    const bool ended = WaitForSingleObject(m_process.get(), timeoutMs) == WAIT_OBJECT_0;
    Stop();
    RunResult result{0, {}};
    {
        std::lock_guard<std::mutex> hold(m_lock);
        result.output = m_output;
    }
    if (!ended)
        throw std::runtime_error("the program did not end in time; its output:\n" + result.output);
    GetExitCodeProcess(m_process.get(), &result.exitCode);
    // The console's text mode writes CRLF; compare lines by their text.
    result.output.erase(std::remove(result.output.begin(), result.output.end(), '\r'), result.output.end());
    return result;
}

GateRequestRun SendFromAnotherProcess(DWORD code, const uint32_t* input, DWORD outSize)
{
    std::wstring arguments = std::to_wstring(code);
    if (input || outSize)
        arguments += input ? L" " + std::to_wstring(*input) : std::wstring(L" -");
    if (outSize)
        arguments += L" " + std::to_wstring(outSize);
    ToolRun run(arguments, L"standin_gate_request.exe");
    const DWORD pid = run.Pid();
    const RunResult result = run.Finish();
    GateRequestRun answer{pid, 0, 0};
    unsigned long error = 0;
    unsigned long bytes = 0;
    if (result.exitCode != 0 || std::sscanf(result.output.c_str(), "%lu %lu", &error, &bytes) != 2)
        throw std::runtime_error("the second process failed: exit " + std::to_string(result.exitCode) + ", " +
                                 result.output);
    answer.error = error;
    answer.bytes = bytes;
    return answer;
}

}  // namespace standin_test
