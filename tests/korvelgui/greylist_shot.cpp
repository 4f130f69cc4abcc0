// Shows the grey-list dialog with three rows, one ticked, for a screenshot:
// writes the dialog's client area (screen coordinates: x y width height) to
// the file named on the command line, keeps it open a while, then closes it.
// Without a window manager there is no frame to show, only the client area.
#include "greylist.h"

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

_PROCESS_INFO g_infos[3];
_CHECK_LIST_ENTRY g_entries[3];
_CHECK_LIST_ENTRY* g_pointers[3];

DWORD WINAPI ShowBatch(void*)
{
    GreyListCallBack(g_pointers, 3);
    return 0;
}

class ShotApp : public CWinAppEx {
public:
    BOOL InitInstance() override
    {
        CWinAppEx::InitInstance();
        INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_WIN95_CLASSES};
        ::InitCommonControlsEx(&controls);

        const struct {
            DWORD pid;
            const wchar_t* path;
            bool deny;
        } rows[3] = {
            {1844, L"C:\\Program Files\\Tools\\updater.exe", false},
            {2270, L"C:\\Users\\operator\\Downloads\\setup.exe", true},
            {3112, L"C:\\windows\\system32\\notepad.exe", false},
        };
        for (int i = 0; i < 3; ++i) {
            g_infos[i].ProcessId = rows[i].pid;
            wcsncpy(g_infos[i].ImagePath, rows[i].path, 259);
            g_entries[i].ProcessInfo = &g_infos[i];
            g_entries[i].Deny = rows[i].deny;
            g_pointers[i] = &g_entries[i];
        }

        HWND hMain = ::CreateWindowExW(0, L"Static", L"KorvelGUI", WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE, 0, 0, 700, 450,
                                       nullptr, nullptr, m_hInstance, nullptr);
        m_main.Attach(hMain);
        m_pMainWnd = &m_main;

        HANDLE worker = ::CreateThread(nullptr, 0, &ShowBatch, nullptr, 0, nullptr);
        const DWORD start = ::GetTickCount();
        bool written = false;
        while (::WaitForSingleObject(worker, 0) == WAIT_TIMEOUT) {
            MSG msg;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
            HWND dialog = ::FindWindowW(L"#32770", L"Greylisted process");
            if (dialog && ::IsWindowVisible(dialog) && !written && ::GetTickCount() - start > 1500) {
                RECT rc{};
                ::GetClientRect(dialog, &rc);
                ::MapWindowPoints(dialog, nullptr, reinterpret_cast<POINT*>(&rc), 2);
                if (__argc > 1) {
                    if (FILE* out = _wfopen(__wargv[1], L"w")) {
                        std::fprintf(out, "%ld %ld %ld %ld\n", rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top);
                        std::fclose(out);
                    }
                }
                written = true;
            }
            if (dialog && ::GetTickCount() - start > 8000)
                ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
            ::MsgWaitForMultipleObjects(1, &worker, FALSE, 50, QS_ALLINPUT);
        }
        ::CloseHandle(worker);
        ::DestroyWindow(hMain);
        return FALSE;
    }

private:
    CWnd m_main;
};

ShotApp theApp;

}  // namespace
