// Owners for the raw handles of the stand-in's user-mode side: one owner per
// handle, closed in the destructor, never copied.
#pragma once

#include <windows.h>

#include <utility>

namespace standin {

template <typename T, typename CloseResult, CloseResult(WINAPI* Close)(T), T Invalid>
class UniqueHandle {
public:
    explicit UniqueHandle(T value = Invalid) noexcept : m_value(value) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : m_value(std::exchange(other.m_value, Invalid)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.m_value, Invalid));
        return *this;
    }

    T get() const noexcept { return m_value; }
    explicit operator bool() const noexcept { return m_value != Invalid; }
    void reset(T value = Invalid) noexcept
    {
        if (m_value != Invalid)
            Close(m_value);
        m_value = value;
    }

private:
    T m_value;
};

// Kernel objects hold null when empty: CreateFileW's INVALID_HANDLE_VALUE is
// turned into null before it reaches an owner.
using UniqueKernelHandle = UniqueHandle<HANDLE, BOOL, ::CloseHandle, nullptr>;
using UniqueService = UniqueHandle<SC_HANDLE, BOOL, ::CloseServiceHandle, nullptr>;

}  // namespace standin
