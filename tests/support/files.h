// Files and keys of the registry, as test programs read them back. Testing
// whether a path exists, quoting it and marker files are temp_files.h's;
// waiting is deadline.h's and wait.h's; this program's folder is the
// library's GetProgramDir (system_paths.h).
#pragma once

#include <windows.h>

#include <set>
#include <string>

namespace test_support {

// A CSIDL_ folder of the system.
std::wstring KnownFolder(int csidl);
// A key under HKEY_LOCAL_MACHINE.
bool KeyExists(const std::wstring& key);
// Every file and folder under `dir`, relative, folders ending in a backslash.
std::set<std::wstring> Tree(const std::wstring& dir, const std::wstring& prefix = L"");
// A file's bytes, "" when it cannot be read.
std::string Contents(const std::wstring& path);

}  // namespace test_support
