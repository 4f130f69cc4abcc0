#include "driver_source.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cwctype>
#include <string>
#include <utility>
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

// The user this process runs as.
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

// Wine gives every file to the one Unix user and keeps no owner that is set
// (SetNamedSecurityInfoW returns 0 and changes nothing), so there no file
// could be trusted but the caller's. ntdll exports wine_get_version only
// under Wine. It is looked up at run time through GetProcAddress, once per
// check, so that a test can hide it at this module's import and hold the
// check to Windows' rule under Wine.
bool UnderWine()
{
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Who may own and change the driver's source: SYSTEM, Administrators and
// TrustedInstaller. Anyone else could plant a driver that an administrator
// then loads into the kernel. The calling user counts like any other
// account: in Admin Approval Mode every unelevated program of this
// administrator runs as the same user, and could swap a file of his.
// (An elevated administrator's files are owned by Administrators.)
class Trusted {
public:
    Trusted()
        : m_sids{WellKnownSid(WinLocalSystemSid), WellKnownSid(WinBuiltinAdministratorsSid),
                 SidFromString(kTrustedInstaller)},
          m_everyone(WellKnownSid(WinWorldSid))
    {
        if (UnderWine()) {
            m_sids.push_back(CallingUser());
        }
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

[[noreturn]] void Refuse(const std::string& what, const char* why)
{
    throw utils::SystemError((what + " refused: " + why).c_str(), ERROR_ACCESS_DENIED);
}

// Raises unless `object` is owned by the trusted and nobody else holds a
// right in `change` on it, as the system's access check walks the DACL.
// `what` names it in the refusal.
void RequireClosed(const Trusted& trusted, HANDLE object, ACCESS_MASK change, const std::string& what)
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
        Refuse(what, "its owner is not SYSTEM, Administrators or TrustedInstaller");
    }
    if (dacl == nullptr) {
        Refuse(what, "it has no permissions, so anyone may change it");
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
            Refuse(what, "others than SYSTEM, Administrators and TrustedInstaller may change it");
        }
    }
}

std::wstring FinalPath(HANDLE object)
{
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = ::GetFinalPathNameByHandleW(object, buffer.data(), static_cast<DWORD>(buffer.size()),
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

bool SameName(const std::wstring& a, const std::wstring& b)
{
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// `source` as a full path on a drive, "X:\..."; anything else (a UNC path,
// a device or volume path) is no local drive's.
std::wstring DrivePath(const std::wstring& source)
{
    DWORD size = ::GetFullPathNameW(source.c_str(), 0, nullptr, nullptr);
    std::vector<wchar_t> buffer(size + 1);
    DWORD length = size == 0 ? 0 : ::GetFullPathNameW(source.c_str(), size + 1, buffer.data(), nullptr);
    if (length == 0 || length > size) {
        utils::ThrowLastError("Can't copy file");
    }
    std::wstring path(buffer.data(), length);
    const std::wstring local = L"\\\\?\\";
    if (path.compare(0, local.size(), local) == 0) {
        path.erase(0, local.size());
    }
    const bool drive = path.size() > 3 && std::iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\';
    // A second colon would name a stream of a file on the way.
    if (!drive || path.find(L':', 2) != std::wstring::npos) {
        Refuse("The driver file", "it is not on a local fixed drive");
    }
    return path;
}

// A short (8.3) name on the path names the same object as its long name:
// the walk checks each object's final path, which has the long names. A
// path that cannot be read (a missing file) is left as it is, for the walk
// to say why.
std::wstring LongForm(const std::wstring& source)
{
    const DWORD size = ::GetLongPathNameW(source.c_str(), nullptr, 0);
    if (size == 0) {
        return source;
    }
    std::vector<wchar_t> buffer(size);
    const DWORD length = ::GetLongPathNameW(source.c_str(), buffer.data(), size);
    return length == 0 || length >= size ? source : std::wstring(buffer.data(), length);
}

// Raises unless the object open as `object` is what its path names: no
// junction, symbolic link or mount point, and no other name. With
// FILE_FLAG_OPEN_REPARSE_POINT Windows opens a reparse point itself and
// marks it so. Wine follows a Unix symbolic link even then and shows the
// target (its attributes, its final path), so the final path is compared
// too: a link's is not its own.
void RequireAsNamed(HANDLE object, const std::wstring& expected, const std::string& what)
{
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!::GetFileInformationByHandle(object, &info)) {
        utils::ThrowLastError("Can't check the driver file");
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        Refuse(what, "it is a junction, symbolic link or mount point");
    }
    if (!SameName(FinalPath(object), L"\\\\?\\" + expected)) {
        Refuse(what, "its path leads elsewhere, through a link");
    }
}

// The driver's source held open for the copy, and every folder above it,
// from the drive's root down, each checked as it is opened.
class CheckedSource {
public:
    explicit CheckedSource(const std::wstring& source) : m_trusted()
    {
        const std::wstring path = DrivePath(LongForm(source));
        const std::wstring root = path.substr(0, 3);
        // A network or removable volume carries owners and permissions that
        // another machine wrote: its Administrators could be anyone.
        if (::GetDriveTypeW(root.c_str()) != DRIVE_FIXED) {
            Refuse("The driver file", "it is not on a local fixed drive");
        }
        HANDLE hRoot = OpenFolder(root);
        // A drive letter made for a folder (subst) would hide the folders above.
        std::wstring inVolume(4, L'\0');
        DWORD length = ::GetFinalPathNameByHandleW(hRoot, &inVolume[0], 4, FILE_NAME_NORMALIZED | VOLUME_NAME_NONE);
        if (length != 1 || inVolume[0] != L'\\') {
            Refuse("The drive " + Narrow(root), "it is a folder of another drive");
        }
        RequireClosed(m_trusted, hRoot, kRootChange, "The drive " + Narrow(root));

        size_t begin = 3;
        for (size_t slash = path.find(L'\\', begin); slash != std::wstring::npos;
             begin = slash + 1, slash = path.find(L'\\', begin)) {
            const std::wstring folder = path.substr(0, slash);
            const std::string what = "The folder " + Narrow(folder);
            if (slash == begin) {
                Refuse(what, "its path has an empty name in it");
            }
            HANDLE hFolder = OpenFolder(folder);
            RequireAsNamed(hFolder, folder, what);
            RequireClosed(m_trusted, hFolder, kFolderChange, what);
        }
        if (begin == path.size()) {
            Refuse("The driver file", "its path names a folder");
        }

        // Shared for reading only: while this handle is open, nobody can
        // write, rename or delete the file, so what is checked is what is
        // copied.
        m_file.reset(::CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!m_file) {
            utils::ThrowLastError("Can't copy file");
        }
        RequireAsNamed(m_file.get(), path, "The driver file");
        RequireClosed(m_trusted, m_file.get(), kFileChange, "The driver file");
    }

    HANDLE File() const { return m_file.get(); }

private:
    // Opened without following a link, and without delete sharing: until
    // the copy has ended, nobody can rename the folder or put another in
    // its place, so the next name on the path is looked up in this one.
    HANDLE OpenFolder(const std::wstring& folder)
    {
        handles::UniqueKernelHandle hFolder(
            ::CreateFileW(folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (!hFolder) {
            utils::ThrowLastError("Can't check the driver file");
        }
        m_folders.push_back(std::move(hFolder));
        return m_folders.back().get();
    }

    static std::string Narrow(const std::wstring& text)
    {
        std::string out;
        for (wchar_t c : text) {
            out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
        }
        return out;
    }

    const Trusted m_trusted;
    std::vector<handles::UniqueKernelHandle> m_folders;
    handles::UniqueKernelHandle m_file;
};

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
    const CheckedSource checked(source);
    CopyContent(checked.File(), target);
}
