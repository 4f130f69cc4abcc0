#include "child_process.h"

#include <algorithm>

namespace test_support {

ChildProcess::ChildProcess(const std::wstring& commandLine, const std::wstring& directory, Streams streams)
{
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    handles::UniqueKernelHandle writeEnd;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (streams == Streams::Capture) {
        HANDLE readRaw = nullptr;
        HANDLE writeRaw = nullptr;
        if (!::CreatePipe(&readRaw, &writeRaw, &inherit, 0))
            return;
        m_readEnd.reset(readRaw);
        writeEnd.reset(writeRaw);
        ::SetHandleInformation(m_readEnd.get(), HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = writeEnd.get();
        startup.hStdError = writeEnd.get();
    }
    std::wstring line = commandLine;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, streams == Streams::Capture, 0, nullptr,
                          directory.empty() ? nullptr : directory.c_str(), &startup, &process))
        return;
    m_process.reset(process.hProcess);
    handles::UniqueKernelHandle thread(process.hThread);
    m_pid = process.dwProcessId;
    if (streams == Streams::Capture) {
        // Only the child's copy of the write end is left.
        writeEnd.reset();
        m_reader = std::thread([this] { Read(); });
    }
}

ChildProcess::~ChildProcess()
{
    Terminate();
}

// Reads until the child has ended and its output is drained. Not until the
// pipe's end: a process it started may hold a copy of the write end.
void ChildProcess::Read()
{
    char chunk[4096];
    for (;;) {
        const bool ended = ::WaitForSingleObject(m_process.get(), 0) == WAIT_OBJECT_0;
        DWORD available = 0;
        if (!::PeekNamedPipe(m_readEnd.get(), nullptr, 0, nullptr, &available, nullptr))
            return;
        if (available == 0) {
            if (ended)
                return;
            ::Sleep(5);
            continue;
        }
        DWORD got = 0;
        if (!::ReadFile(m_readEnd.get(), chunk, std::min<DWORD>(available, sizeof(chunk)), &got, nullptr) || !got)
            return;
        std::lock_guard<std::mutex> hold(m_lock);
        m_output.append(chunk, got);
    }
}

void ChildProcess::StopReading()
{
    if (m_reader.joinable())
        m_reader.join();
}

bool ChildProcess::Running() const
{
    return m_process && ::WaitForSingleObject(m_process.get(), 0) == WAIT_TIMEOUT;
}

DWORD ChildProcess::Wait(DWORD ms)
{
    DWORD code = STILL_ACTIVE;
    if (m_process && ::WaitForSingleObject(m_process.get(), ms) == WAIT_OBJECT_0) {
        ::GetExitCodeProcess(m_process.get(), &code);
        StopReading();
    }
    return code;
}

void ChildProcess::Terminate()
{
    if (Running()) {
        ::TerminateProcess(m_process.get(), 99);
        ::WaitForSingleObject(m_process.get(), 5000);
    }
    StopReading();
}

std::string ChildProcess::Output() const
{
    std::string text;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        text = m_output;
    }
    // The console's text mode writes CRLF; compare lines by their text.
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

}  // namespace test_support
