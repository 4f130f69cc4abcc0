// Opens the About box of the KorvelGUI.exe beside this program, from its own
// resources, at this process's DPI, and measures the box's second line:
// prints "dpi=D width=W text=T" (pixels of the control and of its text in
// its font). Exit code 0 when it measured, 1 when it could not.
#include <windows.h>

#include <cstdio>
#include <string>

#include "program_dir.h"

namespace {

INT_PTR CALLBACK Quiet(HWND, UINT message, WPARAM, LPARAM)
{
    return message == WM_INITDIALOG;
}

struct Found {
    HWND control = nullptr;
};

// The static text whose top sits 26 dialog units down: the second line.
BOOL CALLBACK FindSecondLine(HWND child, LPARAM param)
{
    Found* found = reinterpret_cast<Found*>(param);
    wchar_t cls[32] = {};
    ::GetClassNameW(child, cls, 32);
    RECT units = {0, 26, 0, 0};
    ::MapDialogRect(::GetParent(child), &units);
    RECT rc = {};
    ::GetWindowRect(child, &rc);
    POINT topLeft = {rc.left, rc.top};
    ::ScreenToClient(::GetParent(child), &topLeft);
    if (std::wstring(cls) == L"Static" && topLeft.y == units.top && ::GetWindowTextLengthW(child) > 0) {
        found->control = child;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

int main()
{
    const std::wstring exe = standin::ProgramDir() + L"KorvelGUI.exe";
    HMODULE console = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!console) {
        std::printf("cannot load %ls: %lu\n", exe.c_str(), ::GetLastError());
        return 1;
    }
    HWND about = ::CreateDialogParamW(console, MAKEINTRESOURCEW(100), nullptr, &Quiet, 0);
    if (!about) {
        std::printf("no About box: %lu\n", ::GetLastError());
        return 1;
    }
    Found found;
    ::EnumChildWindows(about, &FindSecondLine, reinterpret_cast<LPARAM>(&found));
    if (!found.control) {
        std::printf("no second line\n");
        return 1;
    }
    wchar_t text[256] = {};
    const int length = ::GetWindowTextW(found.control, text, 256);
    RECT client = {};
    ::GetClientRect(found.control, &client);
    HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    HDC dc = ::GetDC(found.control);
    HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(found.control, WM_GETFONT, 0, 0)));
    // As the static control draws it: DT_WORDBREAK, so a line too long
    // wraps and its rest falls below the control's one line.
    RECT needed = {0, 0, client.right, 0};
    ::DrawTextW(dc, text, length, &needed, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
    SIZE extent = {};
    ::GetTextExtentPoint32W(dc, text, length, &extent);
    ::SelectObject(dc, old);
    ::ReleaseDC(found.control, dc);
    std::printf("dpi=%d width=%ld height=%ld text=%ld lines_height=%ld \"%ls\"\n", dpi, client.right, client.bottom,
                extent.cx, needed.bottom, text);
    ::DestroyWindow(about);
    return 0;
}
