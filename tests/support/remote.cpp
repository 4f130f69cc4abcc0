#include "remote.h"

#include <commctrl.h>

#include <cstring>
#include <functional>
#include <vector>

#include "deadline.h"
#include "program_dir.h"
#include "temp_files.h"

namespace test_support::remote {

namespace {

// The block in the target holds an LVITEMW at its start and the item text from byte 256 on, which
// leaves (4096 - 256) / 2 = 1920 characters for the text.
const size_t kRemoteSize = 4096;
const size_t kTextOffset = 256;

struct Search {
    DWORD pid;
    const std::function<bool(HWND)>* matches;
    HWND found;
};

BOOL CALLBACK Match(HWND hwnd, LPARAM param)
{
    Search* s = reinterpret_cast<Search*>(param);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    if (pid == s->pid && ::IsWindowVisible(hwnd) && (*s->matches)(hwnd)) {
        s->found = hwnd;
        // FALSE ends the enumeration, so the first match wins.
        return FALSE;
    }
    return TRUE;
}

BOOL CALLBACK Collect(HWND hwnd, LPARAM param)
{
    reinterpret_cast<std::vector<std::wstring>*>(param)->push_back(Text(hwnd));
    return TRUE;
}

}  // namespace

Program::Program(const std::wstring& exeName) : Program(standin::ProgramDir() + exeName, standin::ProgramDir()) {}

Program::Program(const std::wstring& exePath, const std::wstring& directory)
    : m_child(Quoted(exePath), directory, ChildProcess::Streams::Inherit)
{
}

HWND FindWindowOf(DWORD pid, const std::function<bool(HWND)>& matches)
{
    Search s = {pid, &matches, nullptr};
    ::EnumWindows(&Match, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

HWND FindWindowOf(DWORD pid, const std::wstring& caption)
{
    return FindWindowOf(pid, [&caption](HWND hwnd) { return Text(hwnd) == caption; });
}

HWND WaitForWindow(DWORD pid, const std::function<bool(HWND)>& matches, DWORD timeoutMs)
{
    HWND found = nullptr;
    PollUntil([&] { return (found = FindWindowOf(pid, matches)) != nullptr; }, timeoutMs);
    return found;
}

HWND WaitForWindow(DWORD pid, const std::wstring& caption, DWORD timeoutMs)
{
    return WaitForWindow(
        pid, [&caption](HWND hwnd) { return Text(hwnd) == caption; }, timeoutMs);
}

bool WaitGone(HWND hwnd, DWORD timeoutMs)
{
    return PollUntil([hwnd] { return !::IsWindow(hwnd) || !::IsWindowVisible(hwnd); }, timeoutMs);
}

bool AnswerUntilGone(HWND hwnd, const std::function<void()>& answer, DWORD timeoutMs)
{
    return PollUntil(
        [&] {
            answer();
            return WaitGone(hwnd, 100);
        },
        timeoutMs, 0);
}

std::wstring Text(HWND hwnd)
{
    wchar_t buffer[512] = {};
    // WM_GETTEXT is carried across processes by the system.
    DWORD_PTR length = 0;
    // A null or destroyed window ends up here as well as a hung one, so callers get a marker text
    // and no exception. The 512 includes the terminator: longer texts are cut to 511 characters.
    if (!::SendMessageTimeoutW(hwnd, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 5000,
                               &length)) {
        return L"<no answer>";
    }
    return std::wstring(buffer, length);
}

std::wstring ItemText(HWND dialog, int id)
{
    return Text(::GetDlgItem(dialog, id));
}

std::vector<std::wstring> ChildTexts(HWND hwnd)
{
    std::vector<std::wstring> texts;
    ::EnumChildWindows(hwnd, &Collect, reinterpret_cast<LPARAM>(&texts));
    return texts;
}

void Click(HWND dialog, int id)
{
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)));
}

bool WaitForItemText(HWND dialog, int id, const std::wstring& text, DWORD timeoutMs)
{
    return PollUntil([&] { return ItemText(dialog, id) == text; }, timeoutMs);
}

bool Responds(HWND hwnd, DWORD timeoutMs)
{
    DWORD_PTR result = 0;
    return ::SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, timeoutMs, &result) != 0;
}

// `process` is borrowed: it has to stay open until the destructor has freed the block in it.
ListView::ListView(HANDLE process, HWND list)
    : m_process(process), m_list(list),
      m_remote(::VirtualAllocEx(process, nullptr, kRemoteSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))
{
}

ListView::~ListView()
{
    if (m_remote != nullptr) {
        ::VirtualFreeEx(m_process, m_remote, 0, MEM_RELEASE);
    }
}

int ListView::Count() const
{
    return static_cast<int>(::SendMessageW(m_list, LVM_GETITEMCOUNT, 0, 0));
}

std::wstring ListView::Text(int item, int subItem) const
{
    LVITEMW lvi = {};
    lvi.mask = LVIF_TEXT;
    lvi.iItem = item;
    lvi.iSubItem = subItem;
    // This address is valid only in the target. The control reads the record with its own layout
    // of LVITEMW, so both processes need the same pointer size.
    lvi.pszText = reinterpret_cast<LPWSTR>(static_cast<BYTE*>(m_remote) + kTextOffset);
    lvi.cchTextMax = static_cast<int>((kRemoteSize - kTextOffset) / sizeof(wchar_t));
    std::vector<wchar_t> zeros(lvi.cchTextMax, 0);
    ::WriteProcessMemory(m_process, lvi.pszText, zeros.data(), zeros.size() * sizeof(wchar_t), nullptr);
    ::WriteProcessMemory(m_process, m_remote, &lvi, sizeof(lvi), nullptr);
    LRESULT length = ::SendMessageW(m_list, LVM_GETITEMTEXTW, item, reinterpret_cast<LPARAM>(m_remote));
    std::vector<wchar_t> text(length + 1, 0);
    ::ReadProcessMemory(m_process, lvi.pszText, text.data(), length * sizeof(wchar_t), nullptr);
    return std::wstring(text.data(), length);
}

bool ListView::Checked(int item) const
{
    // Bits 12 to 15 hold the state image index, where 1 is unchecked and 2 is checked: 0x2000 >>
    // 12 gives 2.
    return ((::SendMessageW(m_list, LVM_GETITEMSTATE, item, LVIS_STATEIMAGEMASK) & LVIS_STATEIMAGEMASK) >> 12) == 2;
}

void ListView::SetChecked(int item, bool checked) const
{
    LVITEMW lvi = {};
    // Only the bits in stateMask change, so selection and focus stay as they are.
    lvi.stateMask = LVIS_STATEIMAGEMASK;
    lvi.state = INDEXTOSTATEIMAGEMASK(checked ? 2 : 1);
    ::WriteProcessMemory(m_process, m_remote, &lvi, sizeof(lvi), nullptr);
    ::SendMessageW(m_list, LVM_SETITEMSTATE, item, reinterpret_cast<LPARAM>(m_remote));
}

int ListView::ColumnWidth(int column) const
{
    return static_cast<int>(::SendMessageW(m_list, LVM_GETCOLUMNWIDTH, column, 0));
}

bool Screenshot(HWND hwnd, const std::wstring& path)
{
    RECT rc;
    if (!::GetWindowRect(hwnd, &rc)) {
        return false;
    }
    int width = rc.right - rc.left, height = rc.bottom - rc.top;
    HDC screen = ::GetDC(nullptr);
    HDC memory = ::CreateCompatibleDC(screen);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = width;
    // A positive height stores the rows bottom-up, as a BMP file does, so `bits` can be written
    // out unchanged.
    bi.bmiHeader.biHeight = height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bitmap = ::CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    ::BitBlt(memory, 0, 0, width, height, screen, rc.left, rc.top, SRCCOPY);
    ::SelectObject(memory, old);

    // Rows are padded to a multiple of 4 bytes: a width of 101 needs 303 bytes, and (303 + 3) & ~3
    // makes 304.
    DWORD stride = ((width * 3 + 3) & ~3);
    DWORD imageSize = stride * height;
    BITMAPFILEHEADER fh = {};
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof(fh) + sizeof(bi.bmiHeader);
    fh.bfSize = fh.bfOffBits + imageSize;
    bool ok = false;
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        ok = ::WriteFile(file, &fh, sizeof(fh), &written, nullptr) &&
             ::WriteFile(file, &bi.bmiHeader, sizeof(bi.bmiHeader), &written, nullptr) &&
             ::WriteFile(file, bits, imageSize, &written, nullptr);
        ::CloseHandle(file);
    }
    ::DeleteObject(bitmap);
    ::DeleteDC(memory);
    ::ReleaseDC(nullptr, screen);
    return ok;
}

}  // namespace test_support::remote
