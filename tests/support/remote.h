// Drives another process's windows: finds them, reads texts and list views
// (list-view messages carry pointers, so their records live in the target
// process), posts commands and takes screenshots.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "child_process.h"

namespace test_support {
// Short verbs (Click, Text) that read as what they are with their prefix.
namespace remote {

// The process under test, started from the folder of the calling program.
class Program {
public:
    explicit Program(const std::wstring& exeName);
    // The program at `exePath`, started in `directory`, as a shortcut starts it.
    Program(const std::wstring& exePath, const std::wstring& directory);
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool Started() const { return m_child.Started(); }
    DWORD Pid() const { return m_child.Pid(); }
    HANDLE Handle() const { return m_child.Handle(); }
    // Exit code, or STILL_ACTIVE if it did not end in time.
    DWORD WaitForExit(DWORD ms) { return m_child.Wait(ms); }

private:
    ChildProcess m_child;
};

// A visible top-level window of `pid` with this caption, or null after the timeout.
HWND WaitForWindow(DWORD pid, const std::wstring& caption, DWORD timeoutMs = 10000);
// The same, without waiting.
HWND FindWindowOf(DWORD pid, const std::wstring& caption);
// A visible top-level window of `pid` for which `matches` is true.
HWND WaitForWindow(DWORD pid, const std::function<bool(HWND)>& matches, DWORD timeoutMs = 10000);
HWND FindWindowOf(DWORD pid, const std::function<bool(HWND)>& matches);
bool WaitGone(HWND hwnd, DWORD timeoutMs = 10000);
// Gives `answer` (a message posted to the window or one of its own
// controls) again and again until the window is gone: a window that takes
// no answer for a while after it appears is answered as soon as it does.
bool AnswerUntilGone(HWND hwnd, const std::function<void()>& answer, DWORD timeoutMs = 10000);

std::wstring Text(HWND hwnd);
std::wstring ItemText(HWND dialog, int id);
// Texts of a window's children, in z order.
std::vector<std::wstring> ChildTexts(HWND hwnd);
// Posts what a click on the button `id` sends its dialog.
void Click(HWND dialog, int id);
// Waits until control `id` shows `text`.
bool WaitForItemText(HWND dialog, int id, const std::wstring& text, DWORD timeoutMs = 10000);
// True when the window's thread answers within the time.
bool Responds(HWND hwnd, DWORD timeoutMs = 5000);

class ListView {
public:
    ListView(HANDLE process, HWND list);
    ~ListView();
    ListView(const ListView&) = delete;
    ListView& operator=(const ListView&) = delete;

    int Count() const;
    std::wstring Text(int item, int subItem) const;
    bool Checked(int item) const;
    void SetChecked(int item, bool checked) const;
    int ColumnWidth(int column) const;

private:
    HANDLE m_process;
    HWND m_list;
    void* m_remote;
};

// Writes the screen area of `hwnd` as a 24-bit BMP.
bool Screenshot(HWND hwnd, const std::wstring& path);

}  // namespace remote
}  // namespace test_support

namespace remote = test_support::remote;
