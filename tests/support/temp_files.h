// Files a test looks for: marker files a held program writes when it runs,
// and paths quoted for a command line.
#pragma once

#include <windows.h>

#include <string>

namespace test_support {

inline bool Exists(const std::wstring& path)
{
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

inline std::wstring Quoted(const std::wstring& s)
{
    return L"\"" + s + L"\"";
}

// A path in the temporary folder that does not exist yet, distinct per
// process and `tag`; the spaces in it try the callers' quoting.
inline std::wstring TempMarker(const wchar_t* tag)
{
    wchar_t dir[MAX_PATH] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH, dir);
    const std::wstring path = std::wstring(dir, length < MAX_PATH ? length : 0) + L"korvel marker " +
                              std::to_wstring(::GetCurrentProcessId()) + L" " + tag + L".txt";
    ::DeleteFileW(path.c_str());
    return path;
}

}  // namespace test_support
