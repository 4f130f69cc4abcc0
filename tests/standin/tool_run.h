// korvelctl.exe run as a child of the test, its output captured.
#pragma once

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "program_dir.h"
#include "unique_any.h"

namespace standin_test {

struct RunResult {
    DWORD exitCode;
    std::string output;  // stdout and stderr together, LF line ends
};

using standin::ProgramDir;

// Starts korvelctl (or another program of this folder) with `arguments`;
// Finish collects it. A run still going when its owner goes is terminated.
class ToolRun {
public:
    explicit ToolRun(const std::wstring& arguments, const wchar_t* program = L"korvelctl.exe");
    ~ToolRun();
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;

    bool Running() const;
    DWORD Pid() const { return GetProcessId(m_process.get()); }
    // Ends the tool at once, as a crash or a closed console would.
    void Kill() { Stop(); }
    // Waits for the end; past the timeout the tool is terminated and this throws.
    RunResult Finish(DWORD timeoutMs = 30000);

private:
    void Read();
    void Stop();

    handles::UniqueKernelHandle m_process;
    handles::UniqueKernelHandle m_readEnd;
    std::thread m_reader;
    std::mutex m_lock;
    std::string m_output;
};

inline RunResult RunTool(const std::wstring& arguments) { return ToolRun(arguments).Finish(); }

// One gate request from a second process (standin_gate_request.exe), with a
// 4-byte input when `input` is given and `outSize` bytes of output.
struct GateRequestRun {
    DWORD pid;     // the second process
    DWORD error;   // of its request, 0 on success
    DWORD bytes;   // returned
};
GateRequestRun SendFromAnotherProcess(DWORD code, const uint32_t* input = nullptr, DWORD outSize = 0);

}  // namespace standin_test
