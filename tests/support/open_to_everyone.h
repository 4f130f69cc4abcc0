// Making a file or folder world-writable, as an unpacked ZIP or an install
// into a custom folder may leave it; under Wine that is mode 777.
#pragma once

#include <windows.h>

#include <string>

namespace test_support {

// Grants Everyone read, write, run and delete on `path`; false when it cannot.
bool OpenToEveryone(const std::wstring& path);
// What the DACL of `path`, read back, grants Everyone; 0 when it cannot be read.
ACCESS_MASK EveryonesAccess(const std::wstring& path);

}  // namespace test_support
