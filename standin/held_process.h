// A real process held the way the gate holds one: started suspended, then
// resumed or terminated once a verdict is known. Used by korvelctl's hold mode.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "unique_any.h"

namespace standin {

// Quoted so that the C runtime's argument parser gives `argument` back.
std::wstring QuoteArgument(const std::wstring& argument);
std::wstring BuildCommandLine(const std::vector<std::wstring>& words);

// Owns the process, its main thread and a job that holds only it. A process
// still held when its owner goes is terminated; one still held when the tool
// itself is killed goes with the job's last handle. So no failure leaves a
// suspended orphan behind.
class HeldProcess {
public:
    // words[0] is the program, found as CreateProcessW finds it. Throws
    // std::runtime_error when it cannot be started.
    explicit HeldProcess(const std::vector<std::wstring>& words);
    ~HeldProcess();
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;

    uint32_t Pid() const { return m_pid; }
    // The launched image's full path as Windows reports it.
    const std::wstring& ImagePath() const { return m_imagePath; }
    bool Held() const { return m_held; }

    // 0, or the Win32 error; a process that cannot be resumed is terminated.
    DWORD Resume();
    // Waits (bounded) until the process has ended.
    DWORD Terminate(UINT exitCode);

private:
    handles::UniqueKernelHandle m_job;
    handles::UniqueKernelHandle m_process;
    handles::UniqueKernelHandle m_thread;
    uint32_t m_pid = 0;
    std::wstring m_imagePath;
    bool m_held = false;
};

}  // namespace standin
