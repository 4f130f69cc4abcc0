// The folder of the running program, where the tools, the test programs and
// i386\korvel.sys are found.
#pragma once

#include <string>

#include "system_paths.h"

namespace standin {

// The library's own GetProgramDir, with its trailing backslash; a cut path
// raises.
inline std::wstring ProgramDir()
{
    return GetProgramDir();
}

}  // namespace standin
