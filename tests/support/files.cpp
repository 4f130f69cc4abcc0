// Files and keys of the registry, for test programs (files.h).
#include "files.h"

#include <shlobj.h>

#include "unique_any.h"

namespace test_support {

std::wstring KnownFolder(int csidl)
{
    wchar_t path[MAX_PATH] = {};
    ::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
    return path;
}

bool KeyExists(const std::wstring& key)
{
    HKEY h = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) {
        return false;
    }
    ::RegCloseKey(h);
    return true;
}

// Every file and folder under `dir`, relative, folders ending in a backslash.
std::set<std::wstring> Tree(const std::wstring& dir, const std::wstring& prefix)
{
    std::set<std::wstring> out;
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        return out;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            out.insert(prefix + name + L"\\");
            for (const std::wstring& inner : Tree(dir + L"\\" + name, prefix + name + L"\\")) {
                out.insert(inner);
            }
        } else {
            out.insert(prefix + name);
        }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
    return out;
}

std::string Contents(const std::wstring& path)
{
    // Shared for everything: a file another process writes (the installer's
    // log, held open with write and delete rights) is read while it runs.
    handles::UniqueKernelHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                   OPEN_EXISTING, 0, nullptr));
    std::string bytes;
    char chunk[65536];
    DWORD got = 0;
    while (file && ::ReadFile(file.get(), chunk, sizeof(chunk), &got, nullptr) && got)
        bytes.append(chunk, got);
    return bytes;
}

}  // namespace test_support
