// The one owner of Win32 handles: one class template, closed in the
// destructor, never copied, moved with the handle. A policy names the handle
// type and how to close it. A DC and an object selected into one are given
// back with a second value (the window, the displaced object), so they have
// owners of their own below, never copied either.
#pragma once

#include <windows.h>

#include <cstdint>
#include <utility>

namespace handles {

// Win32 answers "no handle" with null or with INVALID_HANDLE_VALUE (all
// bits set), depending on the call; neither is ever closed.
template <typename T>
inline bool IsValidHandle(T value) noexcept
{
    return value != nullptr && reinterpret_cast<std::intptr_t>(value) != -1;
}

template <typename Policy>
class UniqueAny {
public:
    typedef typename Policy::Type pointer;

    UniqueAny() noexcept : m_value(nullptr) {}
    explicit UniqueAny(pointer value) noexcept : m_value(value) {}
    ~UniqueAny() { reset(); }
    UniqueAny(const UniqueAny&) = delete;
    UniqueAny& operator=(const UniqueAny&) = delete;
    UniqueAny(UniqueAny&& other) noexcept : m_value(other.release()) {}
    UniqueAny& operator=(UniqueAny&& other) noexcept
    {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    pointer get() const noexcept { return m_value; }
    bool is_valid() const noexcept { return IsValidHandle(m_value); }
    explicit operator bool() const noexcept { return is_valid(); }

    void reset(pointer value = nullptr) noexcept
    {
        pointer old = std::exchange(m_value, value);
        if (IsValidHandle(old)) {
            Policy::Close(old);
        }
    }
    // Gives the handle up without closing it.
    pointer release() noexcept { return std::exchange(m_value, nullptr); }
    // For a call that returns the handle through an out parameter.
    pointer* put() noexcept
    {
        reset();
        return &m_value;
    }

private:
    pointer m_value;
};

// Policy for a close function that takes the handle; its result is ignored,
// as nothing can be done when a close fails.
template <typename T, typename Result, Result(WINAPI* CloseFn)(T)>
struct CloseWith {
    typedef T Type;
    static void Close(T value) noexcept { (void)CloseFn(value); }
};

// A dialog may have ended and destroyed itself before its owner goes.
struct DestroyWindowPolicy {
    typedef HWND Type;
    static void Close(HWND hWnd) noexcept
    {
        if (::IsWindow(hWnd)) {
            ::DestroyWindow(hWnd);
        }
    }
};

typedef UniqueAny<CloseWith<HANDLE, BOOL, ::CloseHandle>> UniqueKernelHandle;
typedef UniqueAny<CloseWith<SC_HANDLE, BOOL, ::CloseServiceHandle>> UniqueService;
// A counted reference to a loaded module.
typedef UniqueAny<CloseWith<HMODULE, BOOL, ::FreeLibrary>> UniqueModule;
typedef UniqueAny<DestroyWindowPolicy> UniqueWindow;
// Memory the system handed out with LocalAlloc: security descriptors, SID strings.
typedef UniqueAny<CloseWith<HLOCAL, HLOCAL, ::LocalFree>> UniqueLocal;
// A directory search of FindFirstFileW.
typedef UniqueAny<CloseWith<HANDLE, BOOL, ::FindClose>> UniqueFind;

// A window's device context from GetDC, released to that window. Releasing
// needs the window as well as the DC, so this owner holds both.
class WindowDC {
public:
    explicit WindowDC(HWND hWnd) noexcept : m_hWnd(hWnd), m_hdc(::GetDC(hWnd)) {}
    ~WindowDC()
    {
        if (m_hdc) {
            ::ReleaseDC(m_hWnd, m_hdc);
        }
    }
    WindowDC(const WindowDC&) = delete;
    WindowDC& operator=(const WindowDC&) = delete;

    HDC get() const noexcept { return m_hdc; }
    explicit operator bool() const noexcept { return m_hdc != nullptr; }

private:
    HWND m_hWnd;
    HDC m_hdc;
};

// An object selected into a DC for a scope; the object it displaced is
// selected back when the scope ends, before the DC is released.
class SelectedObject {
public:
    SelectedObject(HDC hdc, HGDIOBJ object) noexcept
        : m_hdc(hdc), m_previous(hdc && object ? ::SelectObject(hdc, object) : nullptr)
    {
    }
    ~SelectedObject()
    {
        if (m_previous && m_previous != HGDI_ERROR) {
            ::SelectObject(m_hdc, m_previous);
        }
    }
    SelectedObject(const SelectedObject&) = delete;
    SelectedObject& operator=(const SelectedObject&) = delete;

private:
    HDC m_hdc;
    HGDIOBJ m_previous;
};

}  // namespace handles
