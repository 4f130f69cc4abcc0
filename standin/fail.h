// How the tools, benchmarks and test helpers report a failed system call.
#pragma once

#include <windows.h>

#include <stdexcept>
#include <string>

namespace standin {

// Throws std::runtime_error naming what failed and the Win32 error.
[[noreturn]] inline void Fail(const std::string& what, DWORD error = ::GetLastError())
{
    throw std::runtime_error(what + " (error " + std::to_string(error) + ")");
}

}  // namespace standin
