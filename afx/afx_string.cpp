#include "afx_string.h"

#include "afx_app.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <vector>

CString::CString(const wchar_t* text) : m_text(text ? text : L"") {}

CString::CString(const wchar_t* text, int length)
    : m_text(text && length > 0 ? std::wstring(text, static_cast<size_t>(length)) : std::wstring())
{
}

CString::CString(wchar_t ch, int repeat) : m_text(repeat > 0 ? static_cast<size_t>(repeat) : 0u, ch) {}

CString& CString::operator=(const wchar_t* text)
{
    m_text = text ? text : L"";
    return *this;
}

void CString::Format(const wchar_t* format, ...)
{
    va_list args;  // NOLINT(cppcoreguidelines-init-variables): va_start sets it
    va_start(args, format);
    FormatV(format, args);
    va_end(args);
}

void CString::FormatV(const wchar_t* format, va_list args)
{
    if (!format) {
        m_text.clear();
        return;
    }
    // The msvcrt functions, not the C99 ones libstdc++ selects: they keep
    // %s wide in a wide format, which is what callers of this class expect.
    va_list counting;  // NOLINT(cppcoreguidelines-init-variables): va_copy sets it
    va_copy(counting, args);
    const int length = _vscwprintf(format, counting);
    va_end(counting);
    if (length <= 0) {
        m_text.clear();
        return;
    }
    std::wstring buffer(static_cast<size_t>(length) + 1, L'\0');
    _vsnwprintf(&buffer[0], buffer.size(), format, args);
    buffer.resize(static_cast<size_t>(length));
    m_text.swap(buffer);
}

BOOL CString::LoadString(UINT id)
{
    return LoadString(AfxGetResourceHandle(), id);
}

BOOL CString::LoadString(HINSTANCE module, UINT id)
{
    // A zero buffer size gives a read-only pointer into the resource itself.
    const wchar_t* resource = nullptr;
    const int length = ::LoadStringW(module, id, reinterpret_cast<LPWSTR>(&resource), 0);
    if (length <= 0 || !resource) {
        m_text.clear();
        return FALSE;
    }
    m_text.assign(resource, static_cast<size_t>(length));
    return TRUE;
}

int CString::Compare(const wchar_t* other) const
{
    return std::wcscmp(m_text.c_str(), other ? other : L"");
}

CString& CString::operator+=(const CString& other)
{
    m_text += other.m_text;
    return *this;
}

CString& CString::operator+=(const wchar_t* other)
{
    if (other)
        m_text += other;
    return *this;
}

CString& CString::operator+=(wchar_t ch)
{
    m_text += ch;
    return *this;
}

CString operator+(const CString& a, const CString& b)
{
    CString result(a);
    result += b;
    return result;
}

CString operator+(const CString& a, const wchar_t* b)
{
    CString result(a);
    result += b;
    return result;
}

CString operator+(const wchar_t* a, const CString& b)
{
    CString result(a);
    result += b;
    return result;
}

CString operator+(const CString& a, wchar_t b)
{
    CString result(a);
    result += b;
    return result;
}
