// Owners of the library's Win32 handles: one small class each, closed in the
// destructor, never copied.
#pragma once

#include <windows.h>

namespace utils {

// Guards a handle for one scope. Never copied, reassigned or released.
template <typename THandle, typename TClose, TClose Close, THandle Invalid>
class GenericScopedHandle {
public:
    explicit GenericScopedHandle(THandle handle) : m_handle(handle) {}
    virtual ~GenericScopedHandle()
    {
        if (m_handle != Invalid) {
            Close(m_handle);
        }
    }
    GenericScopedHandle(const GenericScopedHandle&) = delete;
    GenericScopedHandle& operator=(const GenericScopedHandle&) = delete;

private:
    THandle m_handle;
};

inline BOOL CloseScmHandle(SC_HANDLE handle) { return ::CloseServiceHandle(handle); }

typedef GenericScopedHandle<SC_HANDLE, BOOL (*)(SC_HANDLE), &CloseScmHandle, nullptr> ScopedScmHandle;

// The gate device: INVALID_HANDLE_VALUE when closed.
class DeviceHandle {
public:
    DeviceHandle() : m_handle(INVALID_HANDLE_VALUE) {}
    ~DeviceHandle() { Close(); }
    DeviceHandle(const DeviceHandle&) = delete;
    DeviceHandle& operator=(const DeviceHandle&) = delete;

    HANDLE Get() const { return m_handle; }
    bool IsValid() const { return m_handle != INVALID_HANDLE_VALUE; }
    void Reset(HANDLE handle)
    {
        Close();
        m_handle = handle;
    }
    void Close()
    {
        if (IsValid()) {
            ::CloseHandle(m_handle);
            m_handle = INVALID_HANDLE_VALUE;
        }
    }

private:
    HANDLE m_handle;
};

// A counted reference to a loaded module, released with FreeLibrary.
class ModuleReference {
public:
    ModuleReference() : m_module(nullptr) {}
    ~ModuleReference() { Release(); }
    ModuleReference(const ModuleReference&) = delete;
    ModuleReference& operator=(const ModuleReference&) = delete;

    bool IsHeld() const { return m_module != nullptr; }
    // Takes a reference to the module that holds `address`.
    bool Acquire(const void* address)
    {
        Release();
        return ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                    static_cast<LPCWSTR>(address), &m_module) != FALSE;
    }
    void Release()
    {
        if (m_module != nullptr) {
            ::FreeLibrary(m_module);
            m_module = nullptr;
        }
    }
    // Forgets the reference without releasing it: at process exit the loader
    // is already tearing the module down.
    void Abandon() { m_module = nullptr; }

private:
    HMODULE m_module;
};

}  // namespace utils
