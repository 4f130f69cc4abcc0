// Drives the running console from outside for scripts/screenshots.sh:
//   console_drive wait CAPTION                  until a window with it shows
//   console_drive click CAPTION ID              a click on button ID
//   console_drive status CAPTION ID TEXT        until control ID shows TEXT
//   console_drive tick CAPTION LIST ROW         ticks a row of a list view
//   console_drive shot CAPTION FILE.bmp         the window's picture
// Exits 1 when the window or the text does not come within 20 s.
#include <windows.h>

#include <cstdio>
#include <string>

#include "remote.h"
#include "unique_any.h"

namespace {

HWND Find(const std::wstring& caption)
{
    for (int i = 0; i < 200; ++i) {
        HWND hwnd = ::FindWindowW(nullptr, caption.c_str());
        if (hwnd && ::IsWindowVisible(hwnd)) {
            return hwnd;
        }
        ::Sleep(100);
    }
    return nullptr;
}

int Usage()
{
    std::fputs("usage: console_drive wait|click|status|tick|shot CAPTION [ARGS]\n", stderr);
    return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3) {
        return Usage();
    }
    const std::wstring command = argv[1];
    HWND hwnd = Find(argv[2]);
    if (!hwnd) {
        std::fwprintf(stderr, L"console_drive: no window \"%ls\"\n", argv[2]);
        return 1;
    }
    if (command == L"wait" && argc == 3) {
        return 0;
    }
    if (command == L"click" && argc == 4) {
        remote::Click(hwnd, _wtoi(argv[3]));
        return 0;
    }
    if (command == L"status" && argc == 5) {
        return remote::WaitForItemText(hwnd, _wtoi(argv[3]), argv[4], 20000) ? 0 : 1;
    }
    if (command == L"tick" && argc == 5) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(hwnd, &pid);
        handles::UniqueKernelHandle process(
            ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid));
        remote::ListView list(process.get(), ::GetDlgItem(hwnd, _wtoi(argv[3])));
        list.SetChecked(_wtoi(argv[4]), true);
        return 0;
    }
    if (command == L"shot" && argc == 4) {
        return remote::Screenshot(hwnd, argv[3]) ? 0 : 1;
    }
    return Usage();
}
