// The library's handle owners, all uses of the one owner template.
#pragma once

#include <windows.h>

#include "unique_any.h"

namespace utils {

template <typename THandle, typename TClose, TClose CloseFn, THandle Invalid>
struct ScopedClosePolicy {
    typedef THandle Type;
    static void Close(THandle handle) noexcept
    {
        if (handle != Invalid) {
            (void)CloseFn(handle);
        }
    }
};

// Guards a handle for one scope. Never copied, reassigned or released. Its
// shape (four parameters, a virtual destructor, no accessor) is fixed on
// purpose; the owner of the handle is the one template inside it.
template <typename THandle, typename TClose, TClose Close, THandle Invalid>
class GenericScopedHandle {
public:
    explicit GenericScopedHandle(THandle handle) : m_handle(handle) {}
    virtual ~GenericScopedHandle() = default;
    GenericScopedHandle(const GenericScopedHandle&) = delete;
    GenericScopedHandle& operator=(const GenericScopedHandle&) = delete;

private:
    handles::UniqueAny<ScopedClosePolicy<THandle, TClose, Close, Invalid>> m_handle;
};

inline BOOL CloseScmHandle(SC_HANDLE handle)
{
    return ::CloseServiceHandle(handle);
}

typedef GenericScopedHandle<SC_HANDLE, BOOL (*)(SC_HANDLE), &CloseScmHandle, nullptr> ScopedScmHandle;

// A new reference to the module that holds `address`; none when that fails.
inline void AcquireModuleOf(handles::UniqueModule& reference, const void* address)
{
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<LPCWSTR>(address), reference.put());
}

}  // namespace utils
