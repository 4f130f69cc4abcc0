// The folder of the running program, where the tools, the test programs and
// i386\korvel.sys are found.
#pragma once

#include <windows.h>

#include <string>

#include "fail.h"

namespace standin {

// With its trailing backslash. Paths of any length, not only MAX_PATH.
inline std::wstring ProgramDir()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0) {
            Fail("GetModuleFileNameW");
        }
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    path.resize(slash == std::wstring::npos ? 0 : slash + 1);
    return path;
}

}  // namespace standin
