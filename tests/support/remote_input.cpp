// Keys and windows of other processes (remote_input.h).
#include "remote_input.h"

#include <commctrl.h>
#include <tlhelp32.h>

#include <cstddef>
#include <cstring>
#include <iostream>

#include "narrow.h"
#include "remote.h"
#include "unique_any.h"

namespace test_support {
namespace remote {

namespace {

struct CaptionSearch {
    const std::wstring* caption;
    HWND found;
};

}  // namespace

void Key(WORD vk)
{
    INPUT input[2] = {};
    for (INPUT& in : input) {
        in.type = INPUT_KEYBOARD;
        in.ki.wVk = vk;
        in.ki.wScan = static_cast<WORD>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    }
    input[1].ki.dwFlags = KEYEVENTF_KEYUP;
    ::SendInput(2, input, sizeof(INPUT));
}

static BOOL CALLBACK MatchCaption(HWND hwnd, LPARAM param)
{
    CaptionSearch* search = reinterpret_cast<CaptionSearch*>(param);
    if (::IsWindowVisible(hwnd) && Text(hwnd).compare(0, search->caption->size(), *search->caption) == 0) {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// A visible top-level window of any process whose caption begins with
// `caption` (NSIS ends its captions with a space).
HWND WaitForTopWindow(const std::wstring& caption, DWORD ms)
{
    for (DWORD waited = 0;; waited += 50) {
        CaptionSearch search{&caption, nullptr};
        ::EnumWindows(MatchCaption, reinterpret_cast<LPARAM>(&search));
        if (search.found || waited >= ms) {
            return search.found;
        }
        ::Sleep(50);
    }
}

DWORD PidOf(HWND hwnd)
{
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    return pid;
}

// Presses `vk` on `target` until `gone` is true, within the time: a real key
// press when `target` is in front, else the key's messages posted to it, which
// its dialog loop handles as it handles a key (under load the window in front
// may stay another's).
bool PressUntil(HWND target, WORD vk, const std::function<bool()>& gone, DWORD ms)
{
    const ULONGLONG end = ::GetTickCount64() + ms;
    while (::GetTickCount64() < end) {
        if (gone()) {
            return true;
        }
        if (::GetForegroundWindow() != target) {
            ::SetForegroundWindow(target);
        }
        if (::GetForegroundWindow() == target) {
            Key(vk);
        } else {
            const LPARAM scan = static_cast<LPARAM>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)) << 16;
            ::PostMessageW(target, WM_KEYDOWN, vk, scan | 1);
            ::PostMessageW(target, WM_KEYUP, vk, scan | 1 | (1u << 30) | (1u << 31));
        }
        // Pressed again only after 2 s without effect: a loaded machine may
        // take a while, and a second press would reach whatever comes next.
        for (int i = 0; i < 40 && !gone(); ++i) {
            ::Sleep(50);
        }
    }
    if (gone()) {
        return true;
    }
    HWND front = ::GetForegroundWindow();
    std::cout << "no key reached \"" << standin::Narrow(Text(target)) << "\"; in front: \""
              << standin::Narrow(front ? Text(front) : L"(none)") << "\"\n";
    return false;
}

// Every thread of `pid` suspended (true) or resumed: a console that hangs.
void SuspendThreadsOf(DWORD pid, bool suspend)
{
    handles::UniqueKernelHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot.get(), &entry); more; more = ::Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID != pid) {
            continue;
        }
        handles::UniqueKernelHandle thread(::OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
        if (thread) {
            suspend ? ::SuspendThread(thread.get()) : ::ResumeThread(thread.get());
        }
    }
}

static BOOL CALLBACK ChildContaining(HWND hwnd, LPARAM param)
{
    CaptionSearch* search = reinterpret_cast<CaptionSearch*>(param);
    if (::IsWindowVisible(hwnd) && Text(hwnd).find(*search->caption) != std::wstring::npos) {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

// A descendant window of `top` showing a text that contains `part`, or null.
HWND ChildSaying(HWND top, const std::wstring& part)
{
    CaptionSearch search{&part, nullptr};
    ::EnumChildWindows(top, ChildContaining, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

bool Shows(HWND top, const std::wstring& part)
{
    return ChildSaying(top, part) != nullptr;
}

// A tree-view item's text and its text's rectangle, read through memory in
// the tree's process (tree-view messages carry pointers).
std::vector<TreeItem> TreeItems(DWORD pid, HWND tree)
{
    std::vector<TreeItem> items;
    handles::UniqueKernelHandle process(
        ::OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid));
    if (!process) {
        return items;
    }
    struct Remote {
        TVITEMW item;
        RECT rect;
        wchar_t text[256];
    };
    char* remote = static_cast<char*>(
        ::VirtualAllocEx(process.get(), nullptr, sizeof(Remote), MEM_COMMIT, PAGE_READWRITE));
    if (!remote) {
        return items;
    }
    for (LRESULT at = ::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_ROOT, 0); at;
         at = ::SendMessageW(tree, TVM_GETNEXTITEM, TVGN_NEXT, at)) {
        Remote local = {};
        local.item.mask = TVIF_TEXT;
        local.item.hItem = reinterpret_cast<HTREEITEM>(at);
        local.item.pszText = reinterpret_cast<wchar_t*>(remote + offsetof(Remote, text));
        local.item.cchTextMax = 255;
        // TVM_GETITEMRECT takes the item in the rectangle's first bytes.
        const HTREEITEM handle = reinterpret_cast<HTREEITEM>(at);
        std::memcpy(&local.rect, &handle, sizeof(handle));
        ::WriteProcessMemory(process.get(), remote, &local, sizeof(local), nullptr);
        ::SendMessageW(tree, TVM_GETITEMW, 0, reinterpret_cast<LPARAM>(remote));
        ::SendMessageW(tree, TVM_GETITEMRECT, TRUE, reinterpret_cast<LPARAM>(remote + offsetof(Remote, rect)));
        ::ReadProcessMemory(process.get(), remote, &local, sizeof(local), nullptr);
        items.push_back({local.text, local.rect});
    }
    ::VirtualFreeEx(process.get(), remote, 0, MEM_RELEASE);
    return items;
}

std::wstring ImageOf(DWORD pid)
{
    handles::UniqueKernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    wchar_t path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (!process || !::QueryFullProcessImageNameW(process.get(), 0, path, &size)) {
        return L"";
    }
    return path;
}

// A visible window of `pid` one of whose controls shows a text containing `part`.
HWND WaitForWindowSaying(DWORD pid, const std::wstring& part, DWORD ms, HWND other)
{
    return WaitForWindow(
        pid,
        [&part, other](HWND hwnd) {
            if (hwnd == other) {
                return false;
            }
            for (const std::wstring& text : ChildTexts(hwnd)) {
                if (text.find(part) != std::wstring::npos) {
                    return true;
                }
            }
            return false;
        },
        ms);
}

}  // namespace remote
}  // namespace test_support
