// Opens the real prompt at this process's DPI and measures the countdown
// line above its list, in the line's font: prints "dpi=D line_top=T
// text_bottom=B list_top=L fits=F" (pixels in the dialog's client area; F is
// 1 when each of the line's three texts fits its control's width), then one
// line for each text. Exit code 0 when it measured, 1 when it could not.
#include "greylist.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

class MeasureApp : public CWinAppEx {};
MeasureApp theApp;

struct Line {
    int textBottom = 0;
    bool fits = true;
    std::wstring details;
};

// As a static control draws it: DT_WORDBREAK, so a text too wide wraps.
void MeasureText(HWND dialog, HWND control, Line* line)
{
    wchar_t text[256] = {};
    const int length = ::GetWindowTextW(control, text, 256);
    RECT client{};
    ::GetClientRect(control, &client);
    HDC dc = ::GetDC(control);
    HGDIOBJ old = ::SelectObject(dc, reinterpret_cast<HGDIOBJ>(::SendMessageW(control, WM_GETFONT, 0, 0)));
    RECT needed = {0, 0, client.right, 0};
    ::DrawTextW(dc, text, length, &needed, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
    SIZE extent{};
    ::GetTextExtentPoint32W(dc, text, length, &extent);
    ::SelectObject(dc, old);
    ::ReleaseDC(control, dc);
    RECT placed{};
    ::GetWindowRect(control, &placed);
    POINT top{placed.left, placed.top};
    ::ScreenToClient(dialog, &top);
    if (top.y + needed.bottom > line->textBottom)
        line->textBottom = top.y + needed.bottom;
    if (extent.cx > client.right)
        line->fits = false;
    wchar_t detail[400] = {};
    _snwprintf(detail, 399, L"  \"%ls\": %ld of %ld pixels wide, %ld high, at %ld\n", text, extent.cx, client.right,
               needed.bottom, top.y);
    line->details += detail;
}

class MeasuredForm : public CCallBackListForm {
public:
    using CCallBackListForm::CCallBackListForm;
    int lineTop = -1, listTop = -1;
    Line line;

protected:
    BOOL OnInitDialog() override
    {
        const BOOL result = CCallBackListForm::OnInitDialog();
        HWND list = ::GetDlgItem(m_hWnd, IDC_PROCESS_LIST);
        RECT placed{};
        ::GetWindowRect(list, &placed);
        POINT top{placed.left, placed.top};
        ::ScreenToClient(m_hWnd, &top);
        listTop = top.y;
        // The line's three texts: the statics above the list.
        for (HWND child = ::GetWindow(m_hWnd, GW_CHILD); child; child = ::GetWindow(child, GW_HWNDNEXT)) {
            wchar_t cls[32] = {};
            ::GetClassNameW(child, cls, 32);
            RECT rc{};
            ::GetWindowRect(child, &rc);
            if (lstrcmpiW(cls, L"Static") == 0 && rc.top < placed.top) {
                POINT at{rc.left, rc.top};
                ::ScreenToClient(m_hWnd, &at);
                lineTop = lineTop < 0 ? at.y : std::min(lineTop, static_cast<int>(at.y));
                MeasureText(m_hWnd, child, &line);
            }
        }
        EndDialog(IDOK);
        return result;
    }
};

}  // namespace

int main()
{
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
    ::InitCommonControlsEx(&controls);
    std::vector<CheckProcessInfo> records(1);
    records[0].ProcessId = 4;
    records[0].ImageName = L"C:\\windows\\notepad.exe";
    MeasuredForm form(std::move(records), nullptr);
    form.DoModal();
    HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    if (form.lineTop < 0 || form.listTop < 0) {
        std::printf("dpi=%d: no prompt measured\n", dpi);
        return 1;
    }
    std::printf("dpi=%d line_top=%d text_bottom=%d list_top=%d fits=%d\n", dpi, form.lineTop, form.line.textBottom,
                form.listTop, form.line.fits ? 1 : 0);
    std::printf("%ls", form.line.details.c_str());
    return 0;
}
