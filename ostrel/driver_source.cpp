#include "driver_source.h"

#include <windows.h>

#include <aclapi.h>

#include <vector>

#include "errors.h"
#include "unique_any.h"

namespace {

// What would let someone swap the driver's content: writing the file, deleting
// or renaming it, or taking over its permissions.
const ACCESS_MASK kFileChange = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER;
// What would let someone swap a folder above it, or the file inside it:
// deleting or renaming the folder, deleting its children, taking over its
// permissions. Adding files or subfolders replaces nothing that is there.
const ACCESS_MASK kFolderChange = DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;

const DWORD kCopyChunk = 64 * 1024;

// The groups that take in every local user.
class BroadGroups {
public:
    BroadGroups()
    {
        const WELL_KNOWN_SID_TYPE types[] = {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid,
                                             WinInteractiveSid};
        for (WELL_KNOWN_SID_TYPE type : types) {
            std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
            DWORD size = static_cast<DWORD>(sid.size());
            if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
                throw utils::SystemError("Can't check the driver file");
            }
            sid.resize(size);
            m_sids.push_back(sid);
        }
    }

    bool Contain(PSID sid) const
    {
        if (sid == nullptr || !::IsValidSid(sid)) {
            return false;
        }
        for (const std::vector<BYTE>& broad : m_sids) {
            if (::EqualSid(sid, const_cast<BYTE*>(broad.data()))) {
                return true;
            }
        }
        return false;
    }

private:
    std::vector<std::vector<BYTE>> m_sids;
};

// The access that a token holding only the broad groups gets from `dacl`, as
// the system's access check walks it: a right denied before it is granted
// stays denied. An owner among them may always change the permissions.
ACCESS_MASK BroadAccess(const BroadGroups& broad, PSID owner, PACL dacl)
{
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    if (dacl == nullptr) {
        return FILE_ALL_ACCESS | WRITE_DAC | WRITE_OWNER;  // no DACL: everyone may do everything
    }
    ACCESS_MASK granted = broad.Contain(owner) ? READ_CONTROL | WRITE_DAC : 0;
    ACCESS_MASK denied = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) {
            throw utils::SystemError("Can't check the driver file");
        }
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceFlags & INHERIT_ONLY_ACE) {
            continue;
        }
        // Allowed and denied ACEs, plain or with a condition, share one layout;
        // a conditional grant is taken as given, a conditional denial as not.
        const bool allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
                            header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
        const bool denies = header->AceType == ACCESS_DENIED_ACE_TYPE;
        if (!allows && !denies) {
            continue;
        }
        ACCESS_ALLOWED_ACE* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (!broad.Contain(reinterpret_cast<PSID>(&entry->SidStart))) {
            continue;
        }
        ACCESS_MASK mask = entry->Mask;
        ::MapGenericMask(&mask, &mapping);
        if (denies) {
            denied |= mask & ~granted;
        } else {
            granted |= mask & ~denied;
        }
    }
    return granted;
}

// Raises unless the broad groups lack every right in `change` on `object`.
void RequireClosed(const BroadGroups& broad, HANDLE object, ACCESS_MASK change)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    handles::UniqueLocal descriptor;
    DWORD error = ::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, descriptor.put());
    if (error != ERROR_SUCCESS) {
        throw utils::SystemError("Can't check the driver file", error);
    }
    if (BroadAccess(broad, owner, dacl) & change) {
        throw utils::SystemError("Driver file open to change by others", ERROR_ACCESS_DENIED);
    }
}

std::wstring FinalPath(HANDLE file)
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            throw utils::SystemError("Can't check the driver file");
        }
        if (length < buffer.size()) {
            return std::wstring(buffer.data(), length);
        }
        buffer.resize(length + 1);
    }
}

// The folders above `path` (a final path, "\\?\C:\..." or "\\?\UNC\server\share\..."),
// from its root down.
std::vector<std::wstring> FoldersAbove(const std::wstring& path)
{
    const std::wstring unc = L"\\\\?\\UNC\\";
    size_t rootEnd = 0;  // just past the root's backslash
    if (path.compare(0, unc.size(), unc) == 0) {
        size_t server = path.find(L'\\', unc.size());
        size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
        rootEnd = share == std::wstring::npos ? share : share + 1;
    } else {
        size_t drive = path.find(L'\\', 4);
        rootEnd = drive == std::wstring::npos ? drive : drive + 1;
    }
    if (rootEnd == std::wstring::npos || rootEnd > path.size()) {
        throw utils::SystemError("Can't check the driver file", ERROR_BAD_PATHNAME);
    }
    std::vector<std::wstring> folders{path.substr(0, rootEnd)};
    for (size_t slash = path.find(L'\\', rootEnd); slash != std::wstring::npos; slash = path.find(L'\\', slash + 1)) {
        folders.push_back(path.substr(0, slash));
    }
    return folders;
}

void RequireFoldersClosed(const BroadGroups& broad, const std::wstring& path)
{
    for (const std::wstring& folder : FoldersAbove(path)) {
        handles::UniqueKernelHandle hFolder(
            ::CreateFileW(folder.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!hFolder) {
            throw utils::SystemError("Can't check the driver file");
        }
        RequireClosed(broad, hFolder.get(), kFolderChange);
    }
}

void CopyContent(HANDLE hSource, const std::wstring& target)
{
    handles::UniqueKernelHandle hTarget(
        ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hTarget) {
        throw utils::SystemError("Can't copy file");
    }
    std::vector<char> chunk(kCopyChunk);
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(hSource, chunk.data(), kCopyChunk, &read, nullptr)) {
            break;
        }
        if (read == 0) {
            return;
        }
        DWORD written = 0;
        if (!::WriteFile(hTarget.get(), chunk.data(), read, &written, nullptr) || written != read) {
            break;
        }
    }
    // A part of a driver is no driver.
    utils::SystemError failure("Can't copy file");
    hTarget.reset();
    ::DeleteFileW(target.c_str());
    throw failure;
}

}  // namespace

void CopyDriverFile(const std::wstring& source, const std::wstring& target)
{
    // Shared for reading only: while this handle is open, nobody can write,
    // rename or delete the file, so what is checked is what is copied.
    handles::UniqueKernelHandle hSource(::CreateFileW(source.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!hSource) {
        throw utils::SystemError("Can't copy file");
    }
    BroadGroups broad;
    RequireClosed(broad, hSource.get(), kFileChange);
    RequireFoldersClosed(broad, FinalPath(hSource.get()));
    CopyContent(hSource.get(), target);
}
