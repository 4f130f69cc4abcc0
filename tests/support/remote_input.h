// Keys pressed on and windows found in other processes, as a user drives
// an installer or a console: top-level windows by caption or by a text of
// theirs, a tree view's items, the image of a process, all its threads
// suspended (a program that hangs).
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {
namespace remote {

// A real key press and release, to the window in front.
void Key(WORD vk);
// Presses `vk` on `target` until `gone` is true, within the time: a real key
// press when `target` is in front, else the key's messages posted to it; a
// press is repeated only after 2 s without effect.
bool PressUntil(HWND target, WORD vk, const std::function<bool()>& gone, DWORD ms);
// A visible top-level window of any process whose caption begins with `caption`.
HWND WaitForTopWindow(const std::wstring& caption, DWORD ms);
// A visible window of `pid` other than `other`, one of whose controls shows
// a text containing `part`.
HWND WaitForWindowSaying(DWORD pid, const std::wstring& part, DWORD ms, HWND other = nullptr);
// A visible descendant of `top` showing a text that contains `part`, or null.
HWND ChildSaying(HWND top, const std::wstring& part);
bool Shows(HWND top, const std::wstring& part);
DWORD PidOf(HWND hwnd);
// The full path of a process's image, "" when unknown.
std::wstring ImageOf(DWORD pid);
// Every thread of `pid` suspended (true) or resumed.
void SuspendThreadsOf(DWORD pid, bool suspend);

// A tree-view item's text and its text's rectangle, read through memory in
// the tree's process (tree-view messages carry pointers).
struct TreeItem {
    std::wstring text;
    RECT rect;
};
std::vector<TreeItem> TreeItems(DWORD pid, HWND tree);

}  // namespace remote
}  // namespace test_support

// The short name the tests use.
namespace remote = test_support::remote;
