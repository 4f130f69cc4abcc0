// A program started by a test or a benchmark: owned, its output (stdout and
// stderr together) read as it runs, and ended when its owner goes.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>
#include <thread>

#include "unique_any.h"

namespace test_support {

class ChildProcess {
public:
    enum class Streams { Capture, Inherit };

    // `commandLine` as CreateProcessW takes it, program first; `directory`
    // empty for the caller's. A program that cannot start gives Started() false.
    explicit ChildProcess(const std::wstring& commandLine, const std::wstring& directory = L"",
                          Streams streams = Streams::Capture);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return m_process.is_valid(); }
    DWORD Pid() const { return m_pid; }
    HANDLE Handle() const { return m_process.get(); }
    bool Running() const;
    // The exit code, or STILL_ACTIVE when it did not end in time.
    DWORD Wait(DWORD ms);
    // Ends it at once, as a crash would, and takes the rest of its output.
    void Terminate();
    // What it wrote so far, LF line ends.
    std::string Output() const;

private:
    void Read();
    void StopReading();

    handles::UniqueKernelHandle m_process;
    handles::UniqueKernelHandle m_readEnd;
    DWORD m_pid = 0;
    std::thread m_reader;
    mutable std::mutex m_lock;
    std::string m_output;
};

}  // namespace test_support
