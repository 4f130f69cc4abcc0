// Whether a static text control of another process shows all its text:
// measured with the dialog font at this process's DPI (Wine reads the DPI
// when a process starts, so the test starts this one after setting it).
// Prints the measure; exit code 0 when the text fits, 1 when it is cut.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        return 2;
    }
    HWND control = reinterpret_cast<HWND>(static_cast<INT_PTR>(std::wcstoll(argv[1], nullptr, 10)));
    wchar_t text[4096] = {};
    ::SendMessageW(control, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text));
    RECT client = {};
    if (!::GetClientRect(control, &client)) {
        return 2;
    }
    HDC dc = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(dc, LOGPIXELSY);
    // The installer's dialogs use MS Shell Dlg at 8 points.
    HFONT font = ::CreateFontW(-::MulDiv(8, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                               OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH,
                               L"MS Shell Dlg");
    HGDIOBJ old = ::SelectObject(dc, font);
    RECT need = {0, 0, client.right, 0};
    ::DrawTextW(dc, text, -1, &need, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
    ::SelectObject(dc, old);
    ::DeleteObject(font);
    ::ReleaseDC(nullptr, dc);
    const bool fits = need.bottom <= client.bottom && need.right <= client.right;
    std::printf("dpi=%d width=%ld height=%ld needed=%ldx%ld %s\n", dpi, client.right, client.bottom, need.right,
                need.bottom, fits ? "fits" : "cut");
    return fits ? 0 : 1;
}
