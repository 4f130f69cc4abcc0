// Wide text as plain ASCII for messages and logs: anything outside ASCII
// becomes '?', so the output never depends on a code page.
#pragma once

#include <string>

namespace standin {

inline std::string Narrow(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (wchar_t c : text) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

}  // namespace standin
