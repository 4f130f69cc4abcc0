// Files, keys of the registry and waiting, as test programs check them.
#pragma once

#include <windows.h>

#include <functional>
#include <set>
#include <string>

namespace test_support {

std::wstring Quoted(const std::wstring& s);
// This program's folder, ending in a backslash.
std::wstring ThisDir();
// A CSIDL_ folder of the system.
std::wstring KnownFolder(int csidl);
bool Exists(const std::wstring& path);
// A key under HKEY_LOCAL_MACHINE.
bool KeyExists(const std::wstring& key);
// Every file and folder under `dir`, relative, folders ending in a backslash.
std::set<std::wstring> Tree(const std::wstring& dir, const std::wstring& prefix = L"");
// A file's bytes, "" when it cannot be read.
std::string Contents(const std::wstring& path);
// Asks `done` every 100 ms until it is true or `ms` have passed; its last answer.
bool WaitFor(const std::function<bool()>& done, DWORD ms);
// A file in the temporary folder that a child program makes to say it ran:
// its path, the file deleted.
std::wstring Marker(const wchar_t* tag);

}  // namespace test_support
