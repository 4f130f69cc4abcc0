#include "held_process.h"

#include "fail.h"
#include "narrow.h"

#include <stdexcept>

namespace standin {
namespace {

// A terminated process is gone by then on any sane system; the bound only
// keeps a wedged one from hanging the tool.
constexpr DWORD kEndTimeoutMs = 5000;


std::wstring FullImagePath(HANDLE process)
{
    // Longer than any path, so that an over-long one is seen as such.
    std::wstring path(32768, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process, 0, &path[0], &size))
        Fail("QueryFullProcessImageNameW");
    path.resize(size);
    return path;
}

// Whether closing the job's last handle ends its process.
bool SetKillOnClose(HANDLE job, bool kill)
{
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = kill ? JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE : 0;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) != FALSE;
}

}  // namespace

std::wstring QuoteArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count only before a quote: double them there.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        quoted += c;
        backslashes = 0;
    }
    quoted.append(2 * backslashes, L'\\');
    quoted += L'"';
    return quoted;
}

std::wstring BuildCommandLine(const std::vector<std::wstring>& words)
{
    std::wstring line;
    for (const std::wstring& word : words) {
        if (!line.empty())
            line += L' ';
        line += QuoteArgument(word);
    }
    return line;
}

HeldProcess::HeldProcess(const std::vector<std::wstring>& words)
{
    if (words.empty())
        throw std::invalid_argument("no program to hold");
    m_job.reset(CreateJobObjectW(nullptr, nullptr));
    if (!m_job || !SetKillOnClose(m_job.get(), true))
        Fail("cannot make a job for " + Narrow(words[0]));
    std::wstring commandLine = BuildCommandLine(words);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                        &info))
        Fail("cannot start " + Narrow(words[0]));
    m_process.reset(info.hProcess);
    m_thread.reset(info.hThread);
    m_pid = info.dwProcessId;
    m_held = true;
    if (!AssignProcessToJobObject(m_job.get(), m_process.get()))
        Fail("cannot put " + Narrow(words[0]) + " in its job");
    m_imagePath = FullImagePath(m_process.get());
}

HeldProcess::~HeldProcess()
{
    if (m_held)
        Terminate(ERROR_PROCESS_ABORTED);
}

DWORD HeldProcess::Resume()
{
    // An allowed process outlives this tool: its job must not end it.
    DWORD error = 0;
    if (!SetKillOnClose(m_job.get(), false) || ResumeThread(m_thread.get()) == static_cast<DWORD>(-1))
        error = GetLastError();
    if (error)
        Terminate(ERROR_PROCESS_ABORTED);  // never left suspended
    m_held = false;
    return error;
}

DWORD HeldProcess::Terminate(UINT exitCode)
{
    m_held = false;
    if (!TerminateProcess(m_process.get(), exitCode))
        return GetLastError();
    return WaitForSingleObject(m_process.get(), kEndTimeoutMs) == WAIT_OBJECT_0 ? 0 : ERROR_TIMEOUT;
}

}  // namespace standin
