#include "path_text.h"

namespace {

bool IsHidden(unsigned int c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F ||
           c == 0x1160 || c == 0x17B4 || c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
           (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFFB) ||
           (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

void AppendMark(CString& out, unsigned int c)
{
    CString mark;
    mark.Format(L"<U+%04X>", c);
    out += mark;
}

bool IsLowSurrogate(wchar_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

// The nearest cut at or before `at` that splits no surrogate pair.
int CutBefore(const CString& s, int at)
{
    while (at > 0 && at < s.GetLength() && IsLowSurrogate(s[at]))
        --at;
    return at;
}
}  // namespace

int TextWidth(HDC hdc, const CString& text)
{
    SIZE size{};
    ::GetTextExtentPoint32W(hdc, text.GetString(), text.GetLength(), &size);
    return size.cx;
}

CString VisibleText(const wchar_t* text, int length)
{
    CString out;
    for (int i = 0; i < length; ++i) {
        const wchar_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && IsLowSurrogate(text[i + 1])) {
            const unsigned int code = 0x10000 + ((static_cast<unsigned int>(c) - 0xD800) << 10) +
                                      (static_cast<unsigned int>(text[i + 1]) - 0xDC00);
            if (IsHidden(code))
                AppendMark(out, code);
            else
                out += CString(text + i, 2);
            ++i;
        } else if ((c >= 0xD800 && c <= 0xDFFF) || IsHidden(c)) {
            AppendMark(out, c);  // a lone surrogate too
        } else {
            out += CString(&c, 1);
        }
    }
    return out;
}

CString VisibleTextWithin(const wchar_t* text, int length, int maxLength)
{
    CString whole = VisibleText(text, length);
    if (whole.GetLength() <= maxLength)
        return whole;
    if (maxLength <= 0)
        return CString();
    // Grows the start one character (or pair) at a time, while it and the
    // ellipsis fit.
    CString kept;
    for (int i = 0; i < length;) {
        const int step = (i + 1 < length && text[i] >= 0xD800 && text[i] <= 0xDBFF && IsLowSurrogate(text[i + 1])) ? 2
                                                                                                                   : 1;
        const CString piece = VisibleText(text + i, step);
        if (kept.GetLength() + piece.GetLength() + 1 > maxLength)
            break;
        kept += piece;
        i += step;
    }
    return kept + L"\u2026";
}

CString FitPath(HDC hdc, const CString& path, int width)
{
    const int length = path.GetLength();
    auto visible = [&](int from, int to) { return VisibleText(path.GetString() + from, to - from); };
    CString whole = visible(0, length);
    if (TextWidth(hdc, whole) <= width)
        return whole;

    const CString ellipsis(L"\u2026");
    int nameStart = 0;
    for (int i = length - 1; i >= 0; --i) {
        if (path[i] == L'\\' || path[i] == L'/') {
            nameStart = i;  // keeps the separator before the name
            break;
        }
    }
    const CString name = visible(nameStart, length);
    if (nameStart > 0 && TextWidth(hdc, ellipsis + name) <= width) {
        // As much of the start as fits in front of the whole name. Both
        // bounds are cuts that split no pair: low fits, high may.
        int low = 0, high = nameStart;
        while (low < high) {
            int mid = CutBefore(path, (low + high + 1) / 2);
            if (mid <= low) {
                // The middle falls inside the pair that starts at low: the
                // next cut is past it.
                mid = (low + high + 1) / 2;
                while (mid < high && IsLowSurrogate(path[mid]))
                    ++mid;
            }
            if (TextWidth(hdc, visible(0, mid) + ellipsis + name) <= width)
                low = mid;
            else
                high = CutBefore(path, mid - 1);
        }
        return visible(0, low) + ellipsis + name;
    }
    // Not even the name fits: its end, where the extension is.
    int low = 0, high = length;
    while (low < high) {
        const int keep = (low + high + 1) / 2;
        const int from = CutBefore(path, length - keep);
        if (TextWidth(hdc, ellipsis + visible(from, length)) <= width)
            low = keep;
        else
            high = keep - 1;
    }
    return ellipsis + visible(CutBefore(path, length - low), length);
}
