#include "tool_run.h"

#include <stdexcept>

namespace standin_test {

ToolRun::ToolRun(const std::wstring& arguments) : m_child(L"\"" + ProgramDir() + L"korvelctl.exe\" " + arguments)
{
    if (!m_child.Started())
        throw std::runtime_error("cannot start korvelctl.exe");
}

RunResult ToolRun::Finish(DWORD timeoutMs)
{
    RunResult result{m_child.Wait(timeoutMs), {}};
    if (result.exitCode == STILL_ACTIVE) {
        m_child.Terminate();
        throw std::runtime_error("korvelctl.exe did not end in time; its output:\n" + m_child.Output());
    }
    result.output = m_child.Output();
    return result;
}

}  // namespace standin_test
