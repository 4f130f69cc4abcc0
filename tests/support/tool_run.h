// korvelctl.exe run as a child of the test, its output captured.
#pragma once

#include <windows.h>

#include <string>

#include "child_process.h"
#include "program_dir.h"

namespace standin_test {

struct RunResult {
    DWORD exitCode;
    std::string output;  // stdout and stderr together, LF line ends
};

using standin::ProgramDir;

// Starts korvelctl with `arguments`; Finish collects it. A run still going
// when its owner goes is terminated.
class ToolRun {
public:
    explicit ToolRun(const std::wstring& arguments);
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    bool Running() const { return m_child.Running(); }
    // Ends the tool at once, as a crash or a closed console would.
    void Kill() { m_child.Terminate(); }
    // Waits for the end; past the timeout the tool is terminated and this throws.
    RunResult Finish(DWORD timeoutMs = 30000);

private:
    test_support::ChildProcess m_child;
};

inline RunResult RunTool(const std::wstring& arguments) { return ToolRun(arguments).Finish(); }

}  // namespace standin_test
