// Owners for the raw handles the framework creates itself.
#pragma once

#include <windows.h>

namespace afx {

// A window this code created and must destroy.
class UniqueWindow {
public:
    UniqueWindow() = default;
    explicit UniqueWindow(HWND hWnd) : m_hWnd(hWnd) {}
    UniqueWindow(const UniqueWindow&) = delete;
    UniqueWindow& operator=(const UniqueWindow&) = delete;
    ~UniqueWindow() { reset(); }

    HWND get() const { return m_hWnd; }
    explicit operator bool() const { return m_hWnd != nullptr; }
    void reset(HWND hWnd = nullptr)
    {
        if (m_hWnd && ::IsWindow(m_hWnd))
            ::DestroyWindow(m_hWnd);
        m_hWnd = hWnd;
    }

private:
    HWND m_hWnd = nullptr;
};

}  // namespace afx
