#include "open_to_everyone.h"

#include <aclapi.h>

#include "unique_any.h"

namespace test_support {

bool OpenToEveryone(const std::wstring& path)
{
    PACL old = nullptr;
    handles::UniqueLocal descriptor;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &old,
                                nullptr, descriptor.put()) != ERROR_SUCCESS) {
        return false;
    }
    EXPLICIT_ACCESS_W grant = {};
    grant.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
    grant.grfAccessMode = GRANT_ACCESS;
    grant.grfInheritance = NO_INHERITANCE;
    grant.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    grant.Trustee.ptstrName = const_cast<LPWSTR>(L"EVERYONE");
    PACL updated = nullptr;
    if (::SetEntriesInAclW(1, &grant, old, &updated) != ERROR_SUCCESS) {
        return false;
    }
    handles::UniqueLocal updatedOwner(updated);
    return ::SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, updated, nullptr) == ERROR_SUCCESS;
}

ACCESS_MASK EveryonesAccess(const std::wstring& path)
{
    PACL dacl = nullptr;
    handles::UniqueLocal descriptor;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, descriptor.put()) != ERROR_SUCCESS) {
        return 0;
    }
    BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(everyone);
    if (dacl == nullptr || !::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size)) {
        return 0;
    }
    ACCESS_MASK granted = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        // SidStart is the start of a SID stored inside the entry, so its address serves as the SID
        // pointer. Deny entries are passed over, not subtracted.
        if (::GetAce(dacl, i, &ace) && static_cast<ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
            ::EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, everyone)) {
            granted |= static_cast<ACCESS_ALLOWED_ACE*>(ace)->Mask;
        }
    }
    return granted;
}

}  // namespace test_support
