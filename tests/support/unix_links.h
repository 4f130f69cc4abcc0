// Unix symbolic links made from a test under Wine, which makes none itself
// (CreateSymbolicLinkW returns TRUE and makes nothing).
//
// Wine 8 shows such a link, to an open with FILE_FLAG_OPEN_REPARSE_POINT
// too, as what it points at: the target's attributes (no reparse point, tag
// 0) and the target's final path. Only GetFileAttributesW of a link to a
// folder marks it a reparse point.
#pragma once

#include <string>
#include <vector>

namespace test_support {

class UnixLinks {
public:
    // Throws std::runtime_error when not under Wine.
    UnixLinks();

    // `link` made a Unix symbolic link to `target`.
    void Make(const std::wstring& target, const std::wstring& link) const;
    // `path` and everything under it removed, links as links.
    void RemoveAll(const std::wstring& path) const;

private:
    using UnixName = char*(__cdecl*)(const wchar_t*);
    using Spawn = long(__stdcall*)(char* const*, int);

    std::string UnixPath(const std::wstring& path) const;
    void Run(std::vector<std::string> words) const;

    UnixName m_unixName;
    Spawn m_spawn;
};

}  // namespace test_support
