// The folders and files the library and korvelctl find on the system, each
// computed here once. A path that does not fit its buffer is an error
// (utils::SystemError), never a cut path.
#pragma once

#include <windows.h>

#include <string>

// The running program's executable (not this module's). Raises "Can't
// retrive executable path", with ERROR_INSUFFICIENT_BUFFER for a path of
// MAX_PATH or more characters.
std::wstring GetExecutablePath();
// Its folder, with the trailing backslash; raises as GetExecutablePath, and
// for a path without a folder (which would name the current directory).
std::wstring GetProgramDir();
// The system's Windows directory, shared by every user (never the private
// one a terminal server may give a program); raises "Can't retrive Windows
// directory path".
std::wstring GetWindowsDir();
// The installed driver file of `serviceName` as the service entry names it
// for the kernel, which is never redirected: ...\System32\Drivers\NAME.sys.
std::wstring InstalledDriverPath(const std::wstring& serviceName);
// The same file as this process's file calls must name it. A 32-bit process
// on 64-bit Windows has its System32 redirected to SysWOW64; the Sysnative
// alias reaches the real one without changing any thread's redirection.
std::wstring InstalledDriverFile(const std::wstring& serviceName);
