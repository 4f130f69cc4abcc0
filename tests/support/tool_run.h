// korvelctl.exe run as a child of the test, its output captured.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "child_process.h"
#include "program_dir.h"

namespace test_support {

struct RunResult {
    DWORD exitCode;
    std::string output;  // stdout and stderr together, LF line ends
};

using standin::ProgramDir;

// Starts korvelctl (or another program of the test's folder) with
// `arguments`; Finish collects it. A run still going when its owner goes is
// terminated.
class ToolRun {
public:
    explicit ToolRun(const std::wstring& arguments, const wchar_t* program = L"korvelctl.exe");
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    bool Running() const { return m_child.Running(); }
    DWORD Pid() const { return m_child.Pid(); }
    // Ends the tool at once, as a crash or a closed console would.
    void Kill() { m_child.Terminate(); }
    // Waits for the end; past the timeout the tool is terminated and this throws.
    RunResult Finish(DWORD timeoutMs = 30000);

private:
    ChildProcess m_child;
};

inline RunResult RunTool(const std::wstring& arguments)
{
    return ToolRun(arguments).Finish();
}

// One gate request from a second process (standin_gate_request.exe), with a
// 4-byte input when `input` is given and `outSize` bytes of output.
struct GateRequestRun {
    DWORD pid;    // the second process
    DWORD error;  // of its request, 0 on success
    DWORD bytes;  // returned
};
GateRequestRun SendFromAnotherProcess(DWORD code, const uint32_t* input = nullptr, DWORD outSize = 0);

}  // namespace test_support
