#include "unix_links.h"

#include <windows.h>

#include <stdexcept>

#include "narrow.h"

namespace test_support {

// wine_get_unix_file_name is cdecl; ntdll's __wine_unix_spawnvp stdcall.
UnixLinks::UnixLinks()
    : m_unixName(reinterpret_cast<UnixName>(
          reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")))),
      m_spawn(reinterpret_cast<Spawn>(
          reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp"))))
{
    if (!m_unixName || !m_spawn) {
        throw std::runtime_error("not under Wine: no Unix links");
    }
}

void UnixLinks::Make(const std::wstring& target, const std::wstring& link) const
{
    Run({"ln", "-s", UnixPath(target), UnixPath(link)});
    if (::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
        throw std::runtime_error("no link made at " + standin::Narrow(link));
    }
}

void UnixLinks::RemoveAll(const std::wstring& path) const
{
    Run({"rm", "-rf", UnixPath(path)});
}

std::string UnixLinks::UnixPath(const std::wstring& path) const
{
    char* name = m_unixName(path.c_str());
    if (!name) {
        throw std::runtime_error("no Unix name for " + standin::Narrow(path));
    }
    std::string out(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
}

void UnixLinks::Run(std::vector<std::string> words) const
{
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(&w[0]);
    }
    argv.push_back(nullptr);
    if (m_spawn(argv.data(), 1) != 0) {
        throw std::runtime_error("cannot run " + words[0]);
    }
}

}  // namespace test_support
