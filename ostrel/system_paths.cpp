#include "system_paths.h"

#include "errors.h"

namespace {

const char kNoExecutablePath[] = "Can't retrive executable path";

}  // namespace

std::wstring GetExecutablePath()
{
    wchar_t buffer[MAX_PATH] = {};
    const DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (length == 0) {
        utils::ThrowLastError(kNoExecutablePath);
    }
    // A cut path fills the buffer (XP leaves it unterminated).
    if (length >= MAX_PATH) {
        throw utils::SystemError(kNoExecutablePath, ERROR_INSUFFICIENT_BUFFER);
    }
    return std::wstring(buffer, length);
}

std::wstring GetProgramDir()
{
    const std::wstring path = GetExecutablePath();
    const std::wstring::size_type slash = path.rfind(L'\\');
    if (slash == std::wstring::npos) {
        throw utils::SystemError(kNoExecutablePath, ERROR_BAD_PATHNAME);
    }
    return path.substr(0, slash + 1);
}

std::wstring GetWindowsDir()
{
    const char failure[] = "Can't retrive Windows directory path";
    wchar_t buffer[MAX_PATH] = {};
    // The system's own folder: GetWindowsDirectoryW gives a program that is
    // not Terminal Server aware a private folder per user on a terminal server.
    const UINT length = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH);
    if (length == 0) {
        utils::ThrowLastError(failure);
    }
    // Too small a buffer gets the size it needs, terminator included.
    if (length >= MAX_PATH) {
        throw utils::SystemError(failure, ERROR_INSUFFICIENT_BUFFER);
    }
    return std::wstring(buffer, length);
}

std::wstring InstalledDriverPath(const std::wstring& serviceName)
{
    return GetWindowsDir() + L"\\System32\\Drivers\\" + serviceName + L".sys";
}

std::wstring InstalledDriverFile(const std::wstring& serviceName)
{
    BOOL wow64 = FALSE;
    if (!::IsWow64Process(::GetCurrentProcess(), &wow64)) {
        utils::ThrowLastError("Can't tell whether the process runs under WOW64");
    }
    return GetWindowsDir() + (wow64 ? L"\\Sysnative" : L"\\System32") + L"\\Drivers\\" + serviceName + L".sys";
}
