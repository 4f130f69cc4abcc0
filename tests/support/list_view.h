// Reads a list view of this process by its messages, for tests: what the
// product never reads back, so the framework's list class does not offer it.
#pragma once

#include <windows.h>

#include <commctrl.h>

#include <string>

namespace test_support {

// The text of a cell, however long.
inline std::wstring ListItemText(HWND list, int item, int subItem)
{
    for (int size = 256;; size *= 2) {
        std::wstring buffer(static_cast<size_t>(size), L'\0');
        LVITEMW cell{};
        cell.iSubItem = subItem;
        cell.pszText = &buffer[0];
        cell.cchTextMax = size;
        const int length = static_cast<int>(
            ::SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&cell)));
        if (length < size - 1 || size >= 65536)
            return std::wstring(cell.pszText, static_cast<size_t>(length));
    }
}

inline int ListColumnWidth(HWND list, int column)
{
    return static_cast<int>(::SendMessageW(list, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0));
}

inline DWORD ListExtendedStyle(HWND list)
{
    return static_cast<DWORD>(::SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
}

}  // namespace test_support
