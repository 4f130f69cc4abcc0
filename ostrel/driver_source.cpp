#include "driver_source.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "errors.h"
#include "unique_any.h"

namespace {

// What would let someone change the driver's content or swap it: writing the
// file, deleting or renaming it, or taking over its permissions.
const ACCESS_MASK kFileChange = FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER;
// On a folder above it the same rights also add files (FILE_ADD_FILE is
// FILE_WRITE_DATA) and subfolders (FILE_ADD_SUBDIRECTORY is
// FILE_APPEND_DATA); deleting its children swaps what lies below.
const ACCESS_MASK kFolderChange = kFileChange | FILE_DELETE_CHILD;
// Every system drive's root lets ordinary users make folders, which are then
// their own; what the path passes through below the root is checked itself.
const ACCESS_MASK kRootChange = kFolderChange & ~FILE_ADD_SUBDIRECTORY;

// TrustedInstaller, the service that owns the system's own files.
const wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

const DWORD kCopyChunk = 64 * 1024;

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type)
{
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) {
        utils::ThrowLastError("Can't check the driver file");
    }
    sid.resize(size);
    return sid;
}

std::vector<BYTE> CopyOfSid(PSID sid)
{
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(bytes, bytes + ::GetLengthSid(sid));
}

std::vector<BYTE> SidFromString(const wchar_t* text)
{
    PSID sid = nullptr;
    if (!::ConvertStringSidToSidW(text, &sid)) {
        utils::ThrowLastError("Can't check the driver file");
    }
    handles::UniqueLocal owner(sid);
    return CopyOfSid(sid);
}

// The user this process runs as: he could swap the file anyway.
std::vector<BYTE> CallingUser()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        utils::ThrowLastError("Can't check the driver file");
    }
    handles::UniqueKernelHandle hToken(token);
    DWORD size = 0;
    ::GetTokenInformation(hToken.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(hToken.get(), TokenUser, buffer.data(), size, &size)) {
        utils::ThrowLastError("Can't check the driver file");
    }
    return CopyOfSid(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid);
}

// Who may own and change the driver's source: SYSTEM, Administrators,
// TrustedInstaller and the calling user. Anyone else could plant a driver
// that an administrator then loads into the kernel.
class Trusted {
public:
    Trusted()
        : m_sids{WellKnownSid(WinLocalSystemSid), WellKnownSid(WinBuiltinAdministratorsSid),
                 SidFromString(kTrustedInstaller), CallingUser()},
          m_everyone(WellKnownSid(WinWorldSid))
    {
    }

    bool Contain(PSID sid) const
    {
        for (const std::vector<BYTE>& trusted : m_sids) {
            if (::EqualSid(sid, const_cast<BYTE*>(trusted.data()))) {
                return true;
            }
        }
        return false;
    }

    bool IsEveryone(PSID sid) const { return ::EqualSid(sid, const_cast<BYTE*>(m_everyone.data())) != FALSE; }

private:
    std::vector<std::vector<BYTE>> m_sids;
    std::vector<BYTE> m_everyone;
};

// One entry of a DACL as the access check reads it for a file.
struct Entry {
    bool allows;
    bool denies;
    PSID sid;
    ACCESS_MASK mask;
};

Entry ReadEntry(void* ace)
{
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
    Entry entry = {false, false, nullptr, 0};
    switch (header->AceType) {
    // A conditional grant is taken as given, a conditional denial as not.
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        entry.allows = true;
        break;
    case ACCESS_DENIED_ACE_TYPE:
        entry.denies = true;
        break;
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
        // Its SID follows whichever of the two GUIDs it has.
        ACCESS_ALLOWED_OBJECT_ACE* object = static_cast<ACCESS_ALLOWED_OBJECT_ACE*>(ace);
        BYTE* sid = reinterpret_cast<BYTE*>(&object->ObjectType);
        if (object->Flags & ACE_OBJECT_TYPE_PRESENT) {
            sid += sizeof(GUID);
        }
        if (object->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) {
            sid += sizeof(GUID);
        }
        entry.allows = true;
        entry.sid = sid;
        entry.mask = object->Mask;
        return entry;
    }
    default:
        return entry;
    }
    ACCESS_ALLOWED_ACE* plain = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    entry.sid = reinterpret_cast<PSID>(&plain->SidStart);
    entry.mask = plain->Mask;
    return entry;
}

// Raises unless `object` is owned by the trusted and nobody else holds a
// right in `change` on it, as the system's access check walks the DACL.
void RequireClosed(const Trusted& trusted, HANDLE object, ACCESS_MASK change)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    handles::UniqueLocal descriptor;
    DWORD error = ::GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, descriptor.put());
    if (error != ERROR_SUCCESS) {
        throw utils::SystemError("Can't check the driver file", error);
    }
    // An owner may always rewrite the DACL.
    if (owner == nullptr || !::IsValidSid(owner) || !trusted.Contain(owner)) {
        throw utils::SystemError("Driver file owned by another", ERROR_ACCESS_DENIED);
    }
    if (dacl == nullptr) {
        throw utils::SystemError("Driver file open to change by others", ERROR_ACCESS_DENIED);  // no DACL: anyone may
    }
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    // Rights denied so far to each SID, and to Everyone, which every token holds.
    std::vector<std::pair<PSID, ACCESS_MASK>> denied;
    ACCESS_MASK deniedToEveryone = 0;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace)) {
            utils::ThrowLastError("Can't check the driver file");
        }
        // An inherit-only entry is only handed down; it grants nothing here.
        if (static_cast<const ACE_HEADER*>(ace)->AceFlags & INHERIT_ONLY_ACE) {
            continue;
        }
        const Entry entry = ReadEntry(ace);
        if ((!entry.allows && !entry.denies) || !::IsValidSid(entry.sid)) {
            continue;
        }
        ACCESS_MASK mask = entry.mask;
        ::MapGenericMask(&mask, &mapping);
        if (entry.denies) {
            if (trusted.IsEveryone(entry.sid)) {
                deniedToEveryone |= mask;
            } else {
                denied.emplace_back(entry.sid, mask);
            }
            continue;
        }
        if (trusted.Contain(entry.sid)) {
            continue;
        }
        // A denial stops this grant only where it reaches every holder of
        // its SID: one to that SID itself, or to Everyone.
        ACCESS_MASK stopped = deniedToEveryone;
        for (const auto& d : denied) {
            if (::EqualSid(d.first, entry.sid)) {
                stopped |= d.second;
            }
        }
        if (mask & change & ~stopped) {
            throw utils::SystemError("Driver file open to change by others", ERROR_ACCESS_DENIED);
        }
    }
}

std::wstring FinalPath(HANDLE file)
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = ::GetFinalPathNameByHandleW(file, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                   FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            utils::ThrowLastError("Can't check the driver file");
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

void RequireFoldersClosed(const Trusted& trusted, const std::wstring& path)
{
    const std::vector<std::wstring> folders = FoldersAbove(path);
    for (size_t i = 0; i < folders.size(); ++i) {
        handles::UniqueKernelHandle hFolder(
            ::CreateFileW(folders[i].c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!hFolder) {
            utils::ThrowLastError("Can't check the driver file");
        }
        RequireClosed(trusted, hFolder.get(), i == 0 ? kRootChange : kFolderChange);
    }
}

void CopyContent(HANDLE hSource, const std::wstring& target)
{
    handles::UniqueKernelHandle hTarget(
        ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hTarget) {
        utils::ThrowLastError("Can't copy file");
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
    const DWORD error = ::GetLastError();
    hTarget.reset();
    ::DeleteFileW(target.c_str());
    throw utils::SystemError("Can't copy file", error);
}

}  // namespace

void CopyDriverFile(const std::wstring& source, const std::wstring& target)
{
    // Shared for reading only: while this handle is open, nobody can write,
    // rename or delete the file, so what is checked is what is copied.
    handles::UniqueKernelHandle hSource(::CreateFileW(source.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                                                      nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!hSource) {
        utils::ThrowLastError("Can't copy file");
    }
    const Trusted trusted;
    RequireClosed(trusted, hSource.get(), kFileChange);
    RequireFoldersClosed(trusted, FinalPath(hSource.get()));
    CopyContent(hSource.get(), target);
}
