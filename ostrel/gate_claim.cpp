#include "gate_claim.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "errors.h"

namespace {

// Owned by Administrators, which a process without an administrator's token
// cannot set, and opened by SYSTEM and Administrators alone: a handle that
// anyone else held would keep the claim alive after the run.
const wchar_t kClaimSecurity[] = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";
// The base name and the names after it that a claim may take.
const unsigned kClaimNames = 8;

std::wstring ClaimName(const std::wstring& baseName, unsigned index)
{
    return index == 0 ? baseName : baseName + L"-" + std::to_wstring(index + 1);
}

// A monitor's claim: only SYSTEM and Administrators can make one.
bool IsMonitorsClaim(HANDLE object)
{
    PSID owner = nullptr;
    handles::UniqueLocal descriptor;
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          descriptor.put()) != ERROR_SUCCESS ||
        owner == nullptr) {
        return false;
    }
    return ::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid);
}

[[noreturn]] void Busy()
{
    throw utils::SystemError("Gate monitored by another process", ERROR_BUSY);
}

}  // namespace

// Every name is looked at, also after this process has made its claim: a
// name passed over may be free again when the next console looks, so it must
// find the claim wherever it lies. Only the claim's existence counts (no
// mutex ownership, so any thread may end the run).
handles::UniqueKernelHandle ClaimGateName(const std::wstring& baseName)
{
    handles::UniqueLocal security;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kClaimSecurity, SDDL_REVISION_1, security.put(),
                                                                nullptr)) {
        utils::ThrowLastError("Can't claim the gate");
    }
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), security.get(), FALSE};

    handles::UniqueKernelHandle claim;
    for (unsigned i = 0; i < kClaimNames; ++i) {
        const std::wstring name = ClaimName(baseName, i);
        if (claim) {
            handles::UniqueKernelHandle other(::OpenMutexW(SYNCHRONIZE | READ_CONTROL, FALSE, name.c_str()));
            if (other && IsMonitorsClaim(other.get())) {
                Busy();
            }
            continue;
        }
        handles::UniqueKernelHandle made(::CreateMutexExW(&attributes, name.c_str(), 0, SYNCHRONIZE | READ_CONTROL));
        const DWORD error = ::GetLastError();
        if (made && error != ERROR_ALREADY_EXISTS) {
            claim = std::move(made);
        } else if (made) {
            if (IsMonitorsClaim(made.get())) {
                Busy();
            }
        } else if (error != ERROR_INVALID_HANDLE && error != ERROR_ACCESS_DENIED) {
            // Not another kind of object under the name, nor one we may not open.
            throw utils::SystemError("Can't claim the gate", error);
        }
    }
    return claim;
}
