// Failures inside the library are exceptions; at the exports they become
// Win32 error numbers, here and nowhere else.
#pragma once

#include <windows.h>

#include <stdexcept>

namespace utils {

// A failed system call and its Win32 error, given by the thrower: a clean-up
// between the failure and the throw may change the thread's last error.
class SystemError : public std::runtime_error {
public:
    SystemError(const char* message, DWORD code) : std::runtime_error(message), m_code(code) {}
    DWORD Code() const { return m_code; }

private:
    DWORD m_code;
};

// Throws SystemError with the thread's last error as it is at the call:
// call it right after the failed system call.
[[noreturn]] inline void ThrowLastError(const char* message)
{
    throw SystemError(message, ::GetLastError());
}

// Init or Deinit called on the monitor's own worker, from inside the callback.
class WorkerReentry : public std::logic_error {
public:
    WorkerReentry() : std::logic_error("Called on the monitor's worker") {}
};

enum class ErrorConvention {
    Monitor,  // Init, Deinit: a non-zero number that tells the cause
    Service,  // Install, Start, Stop, Uninstall: 1243
    Status,   // GetStatus: 1060
};

// Maps the exception in flight to the export's number. Call only from a catch block.
DWORD TranslateCurrentException(ErrorConvention convention) noexcept;

// Runs an export's body; no exception leaves it.
template <typename Body>
DWORD CallExport(ErrorConvention convention, Body body) noexcept
{
    try {
        return body();
    } catch (...) {
        return TranslateCurrentException(convention);
    }
}

}  // namespace utils
