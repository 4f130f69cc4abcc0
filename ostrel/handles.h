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

// Sole owner of one handle, closed by its traits when the owner goes or is
// reset; never copied. Traits give the type, the no-handle value and Close.
template <typename Traits>
class UniqueHandle {
public:
    typedef typename Traits::Type Type;

    UniqueHandle() : m_handle(Traits::Invalid()) {}
    ~UniqueHandle() { Close(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    Type Get() const { return m_handle; }
    bool IsValid() const { return m_handle != Traits::Invalid(); }
    void Reset(Type handle)
    {
        Close();
        m_handle = handle;
    }
    void Close()
    {
        if (IsValid()) {
            Traits::Close(m_handle);
            m_handle = Traits::Invalid();
        }
    }
    // Forgets the handle without closing it.
    void Abandon() { m_handle = Traits::Invalid(); }

private:
    Type m_handle;
};

struct KernelHandleTraits {
    typedef HANDLE Type;
    static HANDLE Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE handle) { ::CloseHandle(handle); }
};

// A counted reference to a loaded module, released with FreeLibrary.
struct ModuleReferenceTraits {
    typedef HMODULE Type;
    static HMODULE Invalid() { return nullptr; }
    static void Close(HMODULE module) { ::FreeLibrary(module); }
};

// The gate device: INVALID_HANDLE_VALUE when closed.
typedef UniqueHandle<KernelHandleTraits> DeviceHandle;
typedef UniqueHandle<ModuleReferenceTraits> ModuleReference;

// A new reference to the module that holds `address`; none when that fails.
inline void AcquireModuleOf(ModuleReference& reference, const void* address)
{
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), &module);
    reference.Reset(module);
}

}  // namespace utils
