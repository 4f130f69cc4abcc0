#include "test_prefix.h"

#include <windows.h>

#include <stdexcept>

namespace test_support {

Prefix ThisPrefix()
{
    wchar_t value[16] = {};
    const DWORD length = ::GetEnvironmentVariableW(L"KORVEL_PREFIX_ARCH", value, 16);
    // The call returns 0 for an unset variable and the needed size for one that does not fit, so
    // both bounds matter.
    if (length > 0 && length < 16) {
        if (std::wstring(value) == L"win32") {
            return Prefix::Win32;
        }
        if (std::wstring(value) == L"win64") {
            return Prefix::Win64;
        }
    }
    throw std::runtime_error("KORVEL_PREFIX_ARCH is not win32 or win64: run the tests through wine-test.sh");
}

std::wstring DriverFolder()
{
    return ThisPrefix() == Prefix::Win64 ? L"amd64" : L"i386";
}

}  // namespace test_support
