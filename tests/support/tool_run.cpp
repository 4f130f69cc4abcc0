#include "tool_run.h"

#include <cstdio>
#include <stdexcept>

#include "temp_files.h"

namespace test_support {

ToolRun::ToolRun(const std::wstring& arguments, const wchar_t* program)
    : m_child(Quoted(ProgramDir() + program) + L" " + arguments)
{
    if (!m_child.Started())
        throw std::runtime_error("cannot start a program of the test's folder");
}

RunResult ToolRun::Finish(DWORD timeoutMs)
{
    RunResult result{m_child.Wait(timeoutMs), {}};
    if (result.exitCode == STILL_ACTIVE) {
        m_child.Terminate();
        throw std::runtime_error("the program did not end in time; its output:\n" + m_child.Output());
    }
    result.output = m_child.Output();
    return result;
}

GateRequestRun SendFromAnotherProcess(DWORD code, const uint32_t* input, DWORD outSize)
{
    std::wstring arguments = std::to_wstring(code);
    // Arguments go by position, so "-" holds the place of a missing input when a size follows:
    // code 5 with outSize 8 gives "5 - 8", with input 7 alone "5 7".
    if (input || outSize)
        arguments += input ? L" " + std::to_wstring(*input) : std::wstring(L" -");
    if (outSize)
        arguments += L" " + std::to_wstring(outSize);
    ToolRun run(arguments, L"standin_gate_request.exe");
    const DWORD pid = run.Pid();
    const RunResult result = run.Finish();
    unsigned long error = 0;
    unsigned long bytes = 0;
    if (result.exitCode != 0 || std::sscanf(result.output.c_str(), "%lu %lu", &error, &bytes) != 2)
        throw std::runtime_error("the second process failed: exit " + std::to_string(result.exitCode) + ", " +
                                 result.output);
    return GateRequestRun{pid, error, bytes};
}

}  // namespace test_support
