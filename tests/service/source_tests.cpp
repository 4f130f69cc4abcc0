// Where Install takes the driver from: a source that others could change or
// swap is refused, and then nothing is copied or registered.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cwchar>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "import_patch.h"
#include "open_to_everyone.h"
#include "unix_links.h"
#include "service_fixture.h"
#include "unique_any.h"

using namespace service_test;

namespace {

std::wstring FinalPathOf(const std::wstring& path)
{
    handles::UniqueKernelHandle h(::CreateFileW(path.c_str(), READ_CONTROL,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h) {
        throw std::runtime_error("cannot open " + Narrow(path));
    }
    wchar_t buffer[1024] = {};
    DWORD length = ::GetFinalPathNameByHandleW(h.get(), buffer, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= 1024) {
        throw std::runtime_error("no final path for " + Narrow(path));
    }
    return std::wstring(buffer, length);
}

std::wstring Parent(const std::wstring& path)
{
    return path.substr(0, path.find_last_of(L'\\'));
}

void CopyOrThrow(const std::wstring& from, const std::wstring& to)
{
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) {
        throw std::runtime_error("cannot copy " + Narrow(from));
    }
}

// A program folder of its own under the temp folder: a host that calls
// Install, the library and its runtime beside it, and the driver for the
// prefix's kernel.
//   <temp>\svc...\app\install_host.exe
//   <temp>\svc...\app\i386\korvel.sys (amd64\korvel.sys on 64-bit Windows)
class PlantedProgram {
public:
    PlantedProgram() : m_app(m_base.Path() + L"\\app"), m_i386(m_app + L"\\" + test_support::DriverFolder())
    {
        if (!::CreateDirectoryW(m_app.c_str(), nullptr) || !::CreateDirectoryW(m_i386.c_str(), nullptr)) {
            throw std::runtime_error("cannot make the program folder");
        }
        // The library and whatever runtime lies beside it.
        Put(ProgramDir() + L"install_host.exe", m_app + L"\\install_host.exe");
        WIN32_FIND_DATAW found;
        handles::UniqueFind search(::FindFirstFileW((ProgramDir() + L"*.dll").c_str(), &found));
        if (!search) {
            throw std::runtime_error("no library beside the tests");
        }
        do {
            Put(ProgramDir() + found.cFileName, m_app + L"\\" + found.cFileName);
        } while (::FindNextFileW(search.get(), &found));
        Put(SourceDriverPath(), Driver());
    }
    ~PlantedProgram()
    {
        for (auto it = m_files.rbegin(); it != m_files.rend(); ++it) {
            ::DeleteFileW(it->c_str());
        }
        ::RemoveDirectoryW(m_i386.c_str());
        ::RemoveDirectoryW(m_app.c_str());
    }
    PlantedProgram(const PlantedProgram&) = delete;
    PlantedProgram& operator=(const PlantedProgram&) = delete;

    std::wstring Driver() const { return m_i386 + L"\\korvel.sys"; }
    const std::wstring& DriverFolder() const { return m_i386; }
    const std::wstring& ProgramFolder() const { return m_app; }
    const std::wstring& FolderAbove() const { return m_base.Path(); }

    // Install's result in the host, run as a process of its own.
    DWORD RunInstall() const
    {
        test_support::ChildProcess host(L"\"" + m_app + L"\\install_host.exe\"", m_app);
        if (!host.Started()) {
            throw std::runtime_error("cannot start the host");
        }
        const DWORD code = host.Wait(30000);
        if (code == STILL_ACTIVE) {
            throw std::runtime_error("the host did not end");
        }
        return code;
    }

private:
    void Put(const std::wstring& from, const std::wstring& to)
    {
        CopyOrThrow(from, to);
        m_files.push_back(to);
    }

    TempDir m_base;
    std::wstring m_app;
    std::wstring m_i386;
    std::vector<std::wstring> m_files;
};

struct OpenedPlace {
    const char* name;
    // What is made world-writable; null: nothing.
    const std::wstring& (*path)(const PlantedProgram&, std::wstring& storage);
    // What must read back for Everyone then.
    ACCESS_MASK shows;
};

void PrintTo(const OpenedPlace& c, std::ostream* os)
{
    *os << c.name;
}

class WorldWritable : public ServiceTest, public ::testing::WithParamInterface<OpenedPlace> {};

TEST_P(WorldWritable, InstallInAnotherProcessRefusesTheSource)
{
    const OpenedPlace& c = GetParam();
    PlantedProgram program;
    std::wstring storage;
    const std::wstring& opened = c.path(program, storage);
    ASSERT_TRUE(test_support::OpenToEveryone(opened));
    ASSERT_EQ(c.shows, test_support::EveryonesAccess(opened) & c.shows)
        << "Everyone could not change " << Narrow(opened);

    EXPECT_EQ(1243u, program.RunInstall());
    EXPECT_FALSE(Exists(InstalledDriverFile())) << "the driver was copied";
    EXPECT_FALSE(CurrentState().has_value()) << "a service entry was made";
}

INSTANTIATE_TEST_SUITE_P(
    Source, WorldWritable,
    ::testing::Values(
        OpenedPlace{"TheFile",
                    [](const PlantedProgram& p, std::wstring& s) -> const std::wstring& { return s = p.Driver(); },
                    FILE_WRITE_DATA},
        OpenedPlace{"TheDriversFolder",
                    [](const PlantedProgram& p, std::wstring&) -> const std::wstring& { return p.DriverFolder(); },
                    FILE_DELETE_CHILD},
        OpenedPlace{"TheProgramsFolder",
                    [](const PlantedProgram& p, std::wstring&) -> const std::wstring& { return p.ProgramFolder(); },
                    FILE_DELETE_CHILD},
        OpenedPlace{"AFolderAboveTheProgram",
                    [](const PlantedProgram& p, std::wstring&) -> const std::wstring& { return p.FolderAbove(); },
                    FILE_DELETE_CHILD}),
    [](const ::testing::TestParamInfo<OpenedPlace>& info) { return std::string(info.param.name); });

// The same program where nobody else may change anything installs.
TEST_F(ServiceTest, InstallInAnotherProcessTakesAClosedSource)
{
    PlantedProgram program;
    EXPECT_EQ(0u, program.RunInstall());
    EXPECT_TRUE(ReadBytes(InstalledDriverFile()) == ReadBytes(program.Driver()));
    EXPECT_EQ(std::optional<DWORD>(SERVICE_STOPPED), CurrentState());
}

// Owners and permissions that Wine cannot keep (it reports every file as the
// caller's and maps a DACL onto mode bits) are given to Install through its
// import of GetSecurityInfo, for objects of the source's path. The program
// lies in a folder of its own under Program Files, as installed:
//   <root>\<Program Files>\KorvelSource<pid>\<i386|amd64>\korvel.sys
enum class Object { TheRoot, ProgramFiles, TheProgramFolder, ItsFolder, TheFile };

struct Given {
    Object object;
    // Its security descriptor, "%U" standing for the calling user's SID;
    // null: GetSecurityInfo fails with access denied.
    const wchar_t* sddl;
    // Whether its grants come as object entries (for a type of child to
    // inherit them), which Wine's SDDL parser does not make.
    bool objectEntries = false;
};

// The rule the library keeps: Wine's, where the calling user owns every file,
// or Windows', with wine_get_version hidden from it (then every object of
// the path is given, as Wine's real answers name the calling user).
enum class Rule { Wine, Windows };

struct Permissions {
    const char* name;
    std::vector<Given> given;
    DWORD result;
    Rule rule = Rule::Wine;
};

void PrintTo(const Permissions& c, std::ostream* os)
{
    *os << c.name;
}

std::wstring CallingUserSid()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        throw std::runtime_error("no token");
    }
    handles::UniqueKernelHandle hToken(token);
    BYTE buffer[256] = {};
    DWORD size = sizeof(buffer);
    wchar_t* text = nullptr;
    if (!::GetTokenInformation(hToken.get(), TokenUser, buffer, size, &size) ||
        !::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
        throw std::runtime_error("no user SID");
    }
    handles::UniqueLocal owner(text);
    return text;
}

std::wstring WithCallingUser(const wchar_t* sddl)
{
    std::wstring out(sddl);
    const std::wstring user = CallingUserSid();
    for (size_t at = out.find(L"%U"); at != std::wstring::npos; at = out.find(L"%U", at + user.size())) {
        out.replace(at, 2, user);
    }
    return out;
}

// The program's folder under Program Files with the driver in it, removed
// on destruction.
class InstalledProgram {
public:
    InstalledProgram()
    {
        wchar_t programFiles[MAX_PATH] = {};
        if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, programFiles))) {
            throw std::runtime_error("no Program Files");
        }
        m_folder = std::wstring(programFiles) + L"\\KorvelSource" + std::to_wstring(::GetCurrentProcessId());
        m_drivers = m_folder + L"\\" + test_support::DriverFolder();
        if (!::CreateDirectoryW(m_folder.c_str(), nullptr) || !::CreateDirectoryW(m_drivers.c_str(), nullptr)) {
            throw std::runtime_error("cannot make " + Narrow(m_drivers));
        }
        CopyOrThrow(SourceDriverPath(), Driver());
    }
    ~InstalledProgram()
    {
        ::DeleteFileW(Driver().c_str());
        ::RemoveDirectoryW(m_drivers.c_str());
        ::RemoveDirectoryW(m_folder.c_str());
    }
    InstalledProgram(const InstalledProgram&) = delete;
    InstalledProgram& operator=(const InstalledProgram&) = delete;

    std::wstring Exe() const { return m_folder + L"\\KorvelGUI.exe"; }
    std::wstring Driver() const { return m_drivers + L"\\korvel.sys"; }

    // The object's final path, as the library's check names it.
    std::wstring PathOf(Object object) const
    {
        const std::wstring file = FinalPathOf(Driver());
        switch (object) {
        case Object::TheRoot:
            return file.substr(0, file.find(L'\\', 4) + 1);
        case Object::ProgramFiles:
            return Parent(Parent(Parent(file)));
        case Object::TheProgramFolder:
            return Parent(Parent(file));
        case Object::ItsFolder:
            return Parent(file);
        case Object::TheFile:
            break;
        }
        return file;
    }

private:
    std::wstring m_folder;
    std::wstring m_drivers;
};

class GivenPermissions : public ServiceTest, public ::testing::WithParamInterface<Permissions> {
protected:
    static DWORD WINAPI GetSecurityInfoFake(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION which, PSID* owner,
                                            PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor)
    {
        wchar_t buffer[1024] = {};
        DWORD length = ::GetFinalPathNameByHandleW(handle, buffer, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        auto it = length == 0 || length >= 1024 ? s_given.end() : s_given.find(std::wstring(buffer, length));
        if (it == s_given.end()) {
            return s_real(handle, type, which, owner, group, dacl, sacl, descriptor);
        }
        ++it->second.asked;
        if (!it->second.sddl) {
            return ERROR_ACCESS_DENIED;
        }
        const std::wstring& sddl = *it->second.sddl;
        PSECURITY_DESCRIPTOR made = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &made, nullptr)) {
            return ::GetLastError();
        }
        BOOL present = FALSE, defaulted = FALSE;
        PSID madeOwner = nullptr;
        PACL madeDacl = nullptr;
        ::GetSecurityDescriptorOwner(made, &madeOwner, &defaulted);
        ::GetSecurityDescriptorDacl(made, &present, &madeDacl, &defaulted);
        if (owner) {
            *owner = madeOwner;
        }
        if (group) {
            *group = nullptr;
        }
        if (dacl) {
            // Wine reads NO_ACCESS_CONTROL as an empty DACL; Windows as none.
            *dacl = present && sddl.find(L"NO_ACCESS_CONTROL") == std::wstring::npos ? madeDacl : nullptr;
            if (*dacl && it->second.objectEntries) {
                *dacl = AsObjectEntries(*dacl);
            }
        }
        if (sacl) {
            *sacl = nullptr;
        }
        *descriptor = made;  // the caller frees it with LocalFree
        return ERROR_SUCCESS;
    }

    // `dacl` with each plain grant made an object entry that names the type of
    // child that inherits it; the entry applies to the object itself all the same.
    static PACL AsObjectEntries(PACL dacl)
    {
        static BYTE made[2048];
        PACL out = reinterpret_cast<PACL>(made);
        if (!::InitializeAcl(out, sizeof(made), ACL_REVISION_DS)) {
            return dacl;
        }
        const GUID childType = {0x4828cc14, 0x1437, 0x45bc, {0x9b, 0x07, 0xad, 0x6f, 0x01, 0x5e, 0x5f, 0x28}};
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            ::GetAce(dacl, i, &ace);
            const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
                ::AddAce(out, ACL_REVISION_DS, MAXDWORD, ace, header->AceSize);
                continue;
            }
            const ACCESS_ALLOWED_ACE* plain = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
            PSID sid = const_cast<DWORD*>(&plain->SidStart);
            BYTE entry[128] = {};
            ACCESS_ALLOWED_OBJECT_ACE* object = reinterpret_cast<ACCESS_ALLOWED_OBJECT_ACE*>(entry);
            // With only the inherited type present, it takes the first GUID's place.
            const DWORD sidAt = offsetof(ACCESS_ALLOWED_OBJECT_ACE, InheritedObjectType);
            object->Header.AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
            object->Header.AceFlags = header->AceFlags;
            object->Header.AceSize = static_cast<WORD>(sidAt + ::GetLengthSid(sid));
            object->Mask = plain->Mask;
            object->Flags = ACE_INHERITED_OBJECT_TYPE_PRESENT;
            object->ObjectType = childType;
            ::CopySid(::GetLengthSid(sid), entry + sidAt, sid);
            ::AddAce(out, ACL_REVISION_DS, MAXDWORD, entry, object->Header.AceSize);
        }
        return out;
    }

    struct Answer {
        std::optional<std::wstring> sddl;
        bool objectEntries;
        int asked;
    };
    static decltype(&::GetSecurityInfo) s_real;
    static std::map<std::wstring, Answer> s_given;
};

decltype(&::GetSecurityInfo) GivenPermissions::s_real = nullptr;
std::map<std::wstring, GivenPermissions::Answer> GivenPermissions::s_given;

TEST_P(GivenPermissions, DecideWhetherInstallTakesTheSource)
{
    const Permissions& c = GetParam();
    InstalledProgram program;
    s_given.clear();
    for (const Given& g : c.given) {
        s_given[program.PathOf(g.object)] = Answer{g.sddl ? std::optional<std::wstring>(WithCallingUser(g.sddl))
                                                          : std::nullopt,
                                                   g.objectEntries, 0};
    }
    const std::wstring exe = program.Exe();
    spy->programPath = [&](wchar_t* buffer, DWORD size) -> std::optional<DWORD> {
        if (exe.size() >= size) {
            return std::nullopt;
        }
        std::copy(exe.begin(), exe.end(), buffer);
        buffer[exe.size()] = L'\0';
        return static_cast<DWORD>(exe.size());
    };
    test_support::ImportPatch patch(::GetModuleHandleW(L"ostrel.dll"), "advapi32.dll", "GetSecurityInfo",
                                    reinterpret_cast<const void*>(&GetSecurityInfoFake));
    s_real = patch.Original<decltype(&::GetSecurityInfo)>();
    spy->hideWine = c.rule == Rule::Windows;

    EXPECT_EQ(c.result, Call(Export::Install).result);
    const Trace calls = spy->TakeTrace();
    // The file is opened once its folders have passed.
    EXPECT_EQ(c.result == 0 ? 1u : std::min<size_t>(CountOf(calls, ReadSource(program.Driver())), 1),
              CountOf(calls, ReadSource(program.Driver())))
        << "the source was not the installed program's";
    int asked = 0;
    for (const auto& g : s_given) {
        // Taken, every object was looked at once; refused, none twice.
        EXPECT_EQ(c.result == 0 ? 1 : std::min(g.second.asked, 1), g.second.asked) << Narrow(g.first);
        asked += g.second.asked;
    }
    EXPECT_LE(1, asked) << "Install never asked for the given permissions";
    if (c.result == 0) {
        EXPECT_TRUE(ReadBytes(InstalledDriverFile()) == ReadBytes(program.Driver()));
        EXPECT_EQ(std::optional<DWORD>(SERVICE_STOPPED), CurrentState());
    } else {
        EXPECT_EQ(0u, CountOf(calls, WriteInstalled())) << "the installed file was opened for writing";
        EXPECT_EQ(0u, CountOf(calls, "CreateServiceW"));
        EXPECT_FALSE(Exists(InstalledDriverFile())) << "the driver was copied";
        EXPECT_FALSE(CurrentState().has_value()) << "a service entry was made";
    }
}

#define TRUSTED_INSTALLER L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
#define STANDARD_USER L"S-1-5-21-1-2-3-1001"
#define DOMAIN_USERS L"S-1-5-21-1-2-3-513"

// What Windows gives the system drive's root, Program Files, and what the
// installer gives its folder and files.
const wchar_t kSystemRoot[] = L"O:" TRUSTED_INSTALLER L"D:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
                              L"(A;;0x4;;;AU)(A;OICIIO;SDGXGWGR;;;AU)";
const wchar_t kProgramFiles[] = L"O:" TRUSTED_INSTALLER L"D:PAI(A;;FA;;"
                                L";" TRUSTED_INSTALLER L")(A;CIIO;GA;;"
                                L";" TRUSTED_INSTALLER L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;"
                                L"0x1301bf;;;BA)"
                                L"(A;OICIIO;GA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)"
                                L"(A;;0x1200a9;;;AC)(A;OICIIO;GXGR;;;AC)";
const wchar_t kInstalledFolder[] = L"O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
const wchar_t kInstalledFile[] = L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)";
// A folder that an administrator made under a ProgramData-like folder:
// users may add files and subfolders, and own what they make.
const wchar_t kUnderProgramData[] = L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;FA;;;CO)"
                                    L"(A;OICIID;0x1200a9;;;BU)(A;CIID;0x100116;;;BU)";
// The driver's folder as a standard user made it there.
const wchar_t kMadeByAUser[] = L"O:" STANDARD_USER L"D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;"
                               L";" STANDARD_USER L")(A;OICIID;0x1200a9;;;BU)(A;CIID;0x100116;;;BU)";

INSTANTIATE_TEST_SUITE_P(
    Source, GivenPermissions,
    ::testing::Values(
        // What must be taken.
        Permissions{"ProgramFilesInstall",
                    {{Object::TheRoot, kSystemRoot},
                     {Object::ProgramFiles, kProgramFiles},
                     {Object::TheProgramFolder, kInstalledFolder},
                     {Object::ItsFolder, kInstalledFolder},
                     {Object::TheFile, kInstalledFile}},
                    0},
        Permissions{"ProgramFilesInstallOnWindows",
                    {{Object::TheRoot, kSystemRoot},
                     {Object::ProgramFiles, kProgramFiles},
                     {Object::TheProgramFolder, kInstalledFolder},
                     {Object::ItsFolder, kInstalledFolder},
                     {Object::TheFile, kInstalledFile}},
                    0,
                    Rule::Windows},
        Permissions{"SystemDriveRoot", {{Object::TheRoot, kSystemRoot}}, 0},
        // Windows 7's: Users make folders in the root, and files in those.
        Permissions{"SystemDriveRootOfWindows7",
                    {{Object::TheRoot, L"O:SYD:PAI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
                                       L"(A;CI;0x4;;;BU)(A;CIIO;0x2;;;BU)(A;OICIIO;GA;;;CO)"}},
                    0},
        Permissions{"OwnedBySystem", {{Object::TheFile, L"O:SYD:(A;;FA;;;SY)(A;;0x1200a9;;;BU)"}}, 0},
        Permissions{"OwnedByTrustedInstaller",
                    {{Object::TheFile,
                      L"O:" TRUSTED_INSTALLER L"D:(A;;FA;;;" TRUSTED_INSTALLER L")(A;;0x1200a9;;;WD)"}},
                    0},
        // Under Wine only, where every file is the caller's.
        Permissions{"OwnedByTheCallerUnderWine", {{Object::TheFile, L"O:%UD:(A;;FA;;;%U)(A;;FA;;;SY)"}}, 0},
        Permissions{"FolderOwnedByTheCallerUnderWine", {{Object::ItsFolder, L"O:%UD:(A;OICI;FA;;;%U)"}}, 0},
        Permissions{"UsersWriteAttributesOnly", {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;0x100;;;BU)"}}, 0},
        Permissions{"DeniedToEveryoneBeforeGranted", {{Object::TheFile, L"O:BAD:(D;;0xd0006;;;WD)(A;;FA;;;WD)"}}, 0},
        Permissions{"DeniedToTheSameGroupBeforeGranted",
                    {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(D;;FA;;;BU)(A;;FA;;;BU)"}},
                    0},
        Permissions{"InheritOnlyGrant", {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;OICIIO;FA;;;BU)"}}, 0},
        Permissions{"ObjectEntriesOfTheTrusted", {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;FRFX;;;BU)", true}}, 0},
        Permissions{"FolderInheritOnlyModify", {{Object::ItsFolder, L"O:BAD:(A;;FA;;;BA)(A;OICIIO;0x1301bf;;;AU)"}}, 0},
        // On Windows the caller is one more account: in Admin Approval Mode
        // his unelevated programs run as the same user.
        Permissions{"OwnedByTheCaller",
                    {{Object::TheRoot, kSystemRoot},
                     {Object::ProgramFiles, kProgramFiles},
                     {Object::TheProgramFolder, kInstalledFolder},
                     {Object::ItsFolder, kInstalledFolder},
                     {Object::TheFile, L"O:%UD:(A;;FA;;;%U)(A;;FA;;;SY)(A;;FA;;;BA)"}},
                    1243,
                    Rule::Windows},
        Permissions{"TheCallerMayWrite",
                    {{Object::TheRoot, kSystemRoot},
                     {Object::ProgramFiles, kProgramFiles},
                     {Object::TheProgramFolder, kInstalledFolder},
                     {Object::ItsFolder, kInstalledFolder},
                     {Object::TheFile, L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FW;;;%U)"}},
                    1243,
                    Rule::Windows},
        Permissions{"FolderOwnedByTheCaller",
                    {{Object::TheRoot, kSystemRoot},
                     {Object::ProgramFiles, kProgramFiles},
                     {Object::TheProgramFolder, kInstalledFolder},
                     {Object::ItsFolder, L"O:%UD:(A;OICI;FA;;;%U)(A;OICI;FA;;;BA)"},
                     {Object::TheFile, kInstalledFile}},
                    1243,
                    Rule::Windows},
        Permissions{"FolderAboveTheCallerModifies",
                    {{Object::TheRoot, kSystemRoot},
                     {Object::ProgramFiles, kProgramFiles},
                     {Object::TheProgramFolder, L"O:BAD:(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;%U)"},
                     {Object::ItsFolder, kInstalledFolder},
                     {Object::TheFile, kInstalledFile}},
                    1243,
                    Rule::Windows},
        // The file: owned by someone else.
        Permissions{"OwnedByAStandardUser",
                    {{Object::TheFile, L"O:" STANDARD_USER L"D:(A;;FA;;;SY)(A;;FA;;;BA)"}},
                    1243},
        Permissions{"OwnedByUsers", {{Object::TheFile, L"O:BUD:(A;;FA;;;SY)(A;;FA;;;BA)"}}, 1243},
        Permissions{"OwnedByNobody", {{Object::TheFile, L"D:(A;;FA;;;SY)(A;;FA;;;BA)"}}, 1243},
        // The file: someone else may change it.
        Permissions{"AStandardUserMayWrite",
                    {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;FW;;;" STANDARD_USER L")"}},
                    1243},
        Permissions{"LocalAccountsModify", {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;0x1301bf;;;S-1-5-113)"}}, 1243},
        Permissions{"GuestsWrite", {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;FW;;;BG)"}}, 1243},
        Permissions{"DomainUsersWrite", {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;FW;;;" DOMAIN_USERS L")"}}, 1243},
        Permissions{"UsersWrite", {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;FW;;;BU)"}}, 1243},
        Permissions{"UsersAppend", {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;0x4;;;BU)"}}, 1243},
        Permissions{"UsersGenericAll", {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;GA;;;BU)"}}, 1243},
        Permissions{"AuthenticatedUsersModify", {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;0x1301bf;;;AU)"}}, 1243},
        Permissions{"EveryoneDeletes", {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;SD;;;WD)"}}, 1243},
        Permissions{"InteractiveChangesPermissions", {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;WD;;;IU)"}}, 1243},
        Permissions{"AStandardUserTakesOwnership",
                    {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;WO;;;" STANDARD_USER L")"}},
                    1243},
        Permissions{"UsersWriteThroughAnObjectEntry",
                    {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;FW;;;BU)", true}},
                    1243},
        Permissions{"NoDacl", {{Object::TheFile, L"O:BAD:NO_ACCESS_CONTROL"}}, 1243},
        Permissions{"GrantedBeforeDenied", {{Object::TheFile, L"O:BAD:(A;;FA;;;BU)(D;;FA;;;BU)"}}, 1243},
        // Denying Users does not stop a member of Authenticated Users outside it.
        Permissions{"DeniedToAnotherGroup", {{Object::TheFile, L"O:BAD:(A;;FA;;;BA)(D;;FA;;;BU)(A;;FW;;;AU)"}}, 1243},
        Permissions{"Unreadable", {{Object::TheFile, nullptr}}, 1243},
        // The folder it lies in.
        Permissions{"FolderOwnedByAStandardUser",
                    {{Object::ItsFolder, L"O:" STANDARD_USER L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"}},
                    1243},
        Permissions{"FolderAStandardUserModifies",
                    {{Object::ItsFolder, L"O:BAD:(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;" STANDARD_USER L")"}},
                    1243},
        Permissions{"FolderLocalAccountsAddFiles",
                    {{Object::ItsFolder, L"O:BAD:(A;;FA;;;BA)(A;;0x2;;;S-1-5-113)"}},
                    1243},
        Permissions{"FolderGuestsAddSubfolders", {{Object::ItsFolder, L"O:BAD:(A;;FA;;;BA)(A;;0x4;;;BG)"}}, 1243},
        Permissions{"FolderDomainUsersModify",
                    {{Object::ItsFolder, L"O:BAD:(A;;FA;;;BA)(A;OICI;0x1301bf;;;" DOMAIN_USERS L")"}},
                    1243},
        Permissions{"FolderAddFilesAndSubfolders",
                    {{Object::ItsFolder, L"O:BAD:(A;;FA;;;BA)(A;;0x1200af;;;AU)"}},
                    1243},
        Permissions{"FolderDeleteChildren", {{Object::ItsFolder, L"O:BAD:(A;;FA;;;BA)(A;;0x40;;;BU)"}}, 1243},
        Permissions{"FolderRename", {{Object::ItsFolder, L"O:BAD:(A;;FA;;;BA)(A;;SD;;;WD)"}}, 1243},
        Permissions{"FolderChangePermissions", {{Object::ItsFolder, L"O:BAD:(A;;FA;;;BA)(A;;WD;;;AU)"}}, 1243},
        Permissions{"FolderModify", {{Object::ItsFolder, L"O:BAD:(A;;FA;;;BA)(A;OICI;0x1301bf;;;AU)"}}, 1243},
        Permissions{"FolderUnreadable", {{Object::ItsFolder, nullptr}}, 1243},
        // A ProgramData-like folder: users may make the driver's folder there,
        // or have made it, with the driver in it.
        Permissions{"ProgramFolderUnderProgramData", {{Object::TheProgramFolder, kUnderProgramData}}, 1243},
        Permissions{"DriversFolderMadeByAUserUnderProgramData",
                    {{Object::TheProgramFolder, kUnderProgramData},
                     {Object::ItsFolder, kMadeByAUser},
                     {Object::TheFile, L"O"
                                       L":" STANDARD_USER L"D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)(A;ID;FA;;"
                                       L";" STANDARD_USER L")(A;ID;0x1200a9;;;BU)"}},
                    1243},
        Permissions{"FolderAboveOwnedByAStandardUser",
                    {{Object::ProgramFiles, L"O:" STANDARD_USER L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"}},
                    1243},
        // The root.
        Permissions{"RootOpenToAll", {{Object::TheRoot, L"O:SYD:(A;OICI;FA;;;WD)"}}, 1243},
        Permissions{"RootUsersAddFiles",
                    {{Object::TheRoot, L"O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x2;;;AU)"}},
                    1243},
        Permissions{"RootUsersDeleteChildren",
                    {{Object::TheRoot, L"O:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x40;;;AU)"}},
                    1243},
        Permissions{"RootOwnedByAStandardUser", {{Object::TheRoot, L"O:" STANDARD_USER L"D:(A;OICI;FA;;;SY)"}}, 1243}),
    [](const ::testing::TestParamInfo<Permissions>& info) { return std::string(info.param.name); });


// --- The path as given, its links and its volume -----------------------

class SourcePath : public ServiceTest {
protected:
    // Install then takes the driver from beside `exe`.
    void ProgramAt(const std::wstring& exe)
    {
        spy->programPath = [exe](wchar_t* buffer, DWORD size) -> std::optional<DWORD> {
            if (exe.size() >= size) {
                return std::nullopt;
            }
            std::copy(exe.begin(), exe.end(), buffer);
            buffer[exe.size()] = L'\0';
            return static_cast<DWORD>(exe.size());
        };
    }

    void ExpectNothingInstalled(const Trace& calls)
    {
        EXPECT_EQ(0u, CountOf(calls, WriteInstalled())) << "the installed file was opened for writing";
        EXPECT_EQ(0u, CountOf(calls, "CreateServiceW"));
        EXPECT_FALSE(Exists(InstalledDriverFile())) << "the driver was copied";
        EXPECT_FALSE(CurrentState().has_value()) << "a service entry was made";
    }
};

// Wine's answers hold every file to be the caller's; with wine_get_version
// hidden the library keeps Windows' rule, and refuses them all.
TEST_F(SourcePath, TheCallersOwnFilesPassOnlyUnderWine)
{
    InstalledProgram program;
    ProgramAt(program.Exe());
    spy->hideWine = true;
    EXPECT_EQ(1243u, Call(Export::Install).result);
    ExpectNothingInstalled(spy->TakeTrace());

    spy->hideWine = false;
    EXPECT_EQ(0u, Call(Export::Install).result);
    EXPECT_TRUE(ReadBytes(InstalledDriverFile()) == ReadBytes(program.Driver()));
}

// Under <temp>\svc...:
//   closed\<i386|amd64>\korvel.sys  the driver, in folders nobody else may change
//   open\                           a folder that Everyone may change
//   open\link -> closed             the attack: the folder that holds the link is open
//   closedlink -> closed            a link in a closed folder
//   driverslink\<arch> -> closed\<arch>
//   filelink\<arch>\korvel.sys -> closed\<arch>\korvel.sys
class LinkedPrograms {
public:
    LinkedPrograms() : m_base(m_temp.Path() + L"\\links")
    {
        const std::wstring arch = L"\\" + test_support::DriverFolder();
        for (const std::wstring& folder :
             {m_base, m_base + L"\\closed", m_base + L"\\closed" + arch, m_base + L"\\open", m_base + L"\\driverslink",
              m_base + L"\\filelink", m_base + L"\\filelink" + arch}) {
            if (!::CreateDirectoryW(folder.c_str(), nullptr)) {
                throw std::runtime_error("cannot make " + Narrow(folder));
            }
        }
        CopyOrThrow(SourceDriverPath(), m_base + L"\\closed" + arch + L"\\korvel.sys");
        if (!test_support::OpenToEveryone(m_base + L"\\open")) {
            throw std::runtime_error("cannot open the open folder");
        }
        m_links.Make(m_base + L"\\closed", m_base + L"\\open\\link");
        m_links.Make(m_base + L"\\closed", m_base + L"\\closedlink");
        m_links.Make(m_base + L"\\closed" + arch, m_base + L"\\driverslink" + arch);
        m_links.Make(m_base + L"\\closed" + arch + L"\\korvel.sys", m_base + L"\\filelink" + arch + L"\\korvel.sys");
    }
    ~LinkedPrograms() { m_links.RemoveAll(m_base); }
    LinkedPrograms(const LinkedPrograms&) = delete;
    LinkedPrograms& operator=(const LinkedPrograms&) = delete;

    std::wstring Exe(const wchar_t* folder) const { return m_base + L"\\" + folder + L"\\KorvelGUI.exe"; }
    std::wstring Driver(const wchar_t* folder) const
    {
        return m_base + L"\\" + folder + L"\\" + test_support::DriverFolder() + L"\\korvel.sys";
    }

private:
    test_support::UnixLinks m_links;
    TempDir m_temp;
    std::wstring m_base;
};

struct LinkCase {
    const char* name;
    const wchar_t* programFolder;  // under the links' folder
    DWORD result;
};

void PrintTo(const LinkCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnixLinkOnThePath : public SourcePath, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(UnixLinkOnThePath, DecidesWhetherInstallTakesTheSource)
{
    const LinkCase& c = GetParam();
    LinkedPrograms programs;
    ProgramAt(programs.Exe(c.programFolder));

    EXPECT_EQ(c.result, Call(Export::Install).result);
    const Trace calls = spy->TakeTrace();
    if (c.result == 0) {
        EXPECT_TRUE(ReadBytes(InstalledDriverFile()) == ReadBytes(programs.Driver(L"closed")));
        EXPECT_EQ(std::optional<DWORD>(SERVICE_STOPPED), CurrentState());
    } else {
        ExpectNothingInstalled(calls);
    }
}

INSTANTIATE_TEST_SUITE_P(Source, UnixLinkOnThePath,
                         ::testing::Values(LinkCase{"NoLink", L"closed", 0},
                                           LinkCase{"LinkInAFolderOthersChange", L"open\\link", 1243},
                                           LinkCase{"LinkInAClosedFolder", L"closedlink", 1243},
                                           LinkCase{"TheDriversFolderIsALink", L"driverslink", 1243},
                                           LinkCase{"TheFileIsALink", L"filelink", 1243}),
                         [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// Windows marks a junction, symbolic link or mount point that is opened
// itself; Wine cannot make one. The mark is given at the library's import
// of GetFileInformationByHandle, for one object of the installed path.
class ReparsePointOnThePath : public SourcePath, public ::testing::WithParamInterface<std::optional<Object>> {
protected:
    static BOOL WINAPI InformationFake(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info)
    {
        const BOOL ok = s_real(handle, info);
        wchar_t buffer[1024] = {};
        const DWORD length = ::GetFinalPathNameByHandleW(handle, buffer, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (ok && length > 0 && length < 1024 && s_marked == std::wstring(buffer, length)) {
            info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
            ++s_asked;
        }
        return ok;
    }

    static decltype(&::GetFileInformationByHandle) s_real;
    static std::wstring s_marked;
    static int s_asked;
};

decltype(&::GetFileInformationByHandle) ReparsePointOnThePath::s_real = nullptr;
std::wstring ReparsePointOnThePath::s_marked;
int ReparsePointOnThePath::s_asked = 0;

std::string MarkedName(const ::testing::TestParamInfo<std::optional<Object>>& info)
{
    static const char* const names[] = {"TheRoot", "ProgramFiles", "TheProgramFolder", "ItsFolder", "TheFile"};
    return info.param ? names[static_cast<int>(*info.param)] : "None";
}

TEST_P(ReparsePointOnThePath, IsRefused)
{
    InstalledProgram program;
    s_marked = GetParam() ? program.PathOf(*GetParam()) : L"";
    s_asked = 0;
    ProgramAt(program.Exe());
    test_support::ImportPatch patch(::GetModuleHandleW(L"ostrel.dll"), "kernel32.dll", "GetFileInformationByHandle",
                                    reinterpret_cast<const void*>(&InformationFake));
    s_real = patch.Original<decltype(&::GetFileInformationByHandle)>();

    const DWORD result = Call(Export::Install).result;
    const Trace calls = spy->TakeTrace();
    if (!GetParam()) {
        EXPECT_EQ(0u, result);
        EXPECT_TRUE(ReadBytes(InstalledDriverFile()) == ReadBytes(program.Driver()));
        return;
    }
    EXPECT_EQ(1, s_asked) << "the marked object was not looked at";
    EXPECT_EQ(1243u, result);
    ExpectNothingInstalled(calls);
}

INSTANTIATE_TEST_SUITE_P(Source, ReparsePointOnThePath,
                         ::testing::Values(std::nullopt, std::optional<Object>(Object::ProgramFiles),
                                           std::optional<Object>(Object::TheProgramFolder),
                                           std::optional<Object>(Object::ItsFolder),
                                           std::optional<Object>(Object::TheFile)),
                         MarkedName);

// Owners and permissions on a network or removable volume are another
// machine's. Wine's drives are all fixed: the type is given at the
// library's import of GetDriveTypeW.
struct DriveCase {
    const char* name;
    UINT type;
    DWORD result;
};

void PrintTo(const DriveCase& c, std::ostream* os)
{
    *os << c.name;
}

class DriveOfTheSource : public SourcePath, public ::testing::WithParamInterface<DriveCase> {
protected:
    static UINT WINAPI DriveTypeFake(LPCWSTR root)
    {
        s_roots.push_back(root ? root : L"(null)");
        return s_type;
    }
    static UINT s_type;
    static std::vector<std::wstring> s_roots;
};

UINT DriveOfTheSource::s_type = DRIVE_FIXED;
std::vector<std::wstring> DriveOfTheSource::s_roots;

TEST_P(DriveOfTheSource, DecidesWhetherInstallTakesTheSource)
{
    const DriveCase& c = GetParam();
    InstalledProgram program;
    ProgramAt(program.Exe());
    s_type = c.type;
    s_roots.clear();
    test_support::ImportPatch patch(::GetModuleHandleW(L"ostrel.dll"), "kernel32.dll", "GetDriveTypeW",
                                    reinterpret_cast<const void*>(&DriveTypeFake));

    EXPECT_EQ(c.result, Call(Export::Install).result);
    const Trace calls = spy->TakeTrace();
    ASSERT_EQ(1u, s_roots.size());
    EXPECT_EQ(Narrow(program.Exe().substr(0, 3)), Narrow(s_roots[0])) << "not the source's drive";
    if (c.result == 0) {
        EXPECT_TRUE(ReadBytes(InstalledDriverFile()) == ReadBytes(program.Driver()));
    } else {
        EXPECT_EQ(0u, CountOf(calls, ReadSource(program.Driver()))) << "the source was opened";
        ExpectNothingInstalled(calls);
    }
}

INSTANTIATE_TEST_SUITE_P(Source, DriveOfTheSource,
                         ::testing::Values(DriveCase{"Fixed", DRIVE_FIXED, 0}, DriveCase{"Network", DRIVE_REMOTE, 1243},
                                           DriveCase{"Removable", DRIVE_REMOVABLE, 1243},
                                           DriveCase{"OpticalDisc", DRIVE_CDROM, 1243},
                                           DriveCase{"RamDisk", DRIVE_RAMDISK, 1243},
                                           DriveCase{"Unknown", DRIVE_UNKNOWN, 1243},
                                           DriveCase{"NoRoot", DRIVE_NO_ROOT_DIR, 1243}),
                         [](const ::testing::TestParamInfo<DriveCase>& info) { return std::string(info.param.name); });

// A program path on no local drive is refused before anything is opened.
struct RemoteCase {
    const char* name;
    const wchar_t* exe;
};

void PrintTo(const RemoteCase& c, std::ostream* os)
{
    *os << c.name;
}

class ProgramOnNoDrive : public SourcePath, public ::testing::WithParamInterface<RemoteCase> {};

TEST_P(ProgramOnNoDrive, IsRefused)
{
    ProgramAt(GetParam().exe);
    EXPECT_EQ(1243u, Call(Export::Install).result);
    const Trace calls = spy->TakeTrace();
    for (const std::string& line : calls) {
        EXPECT_EQ(std::string::npos, line.find("CreateFileW")) << "opened: " << line;
    }
    ExpectNothingInstalled(calls);
}

INSTANTIATE_TEST_SUITE_P(
    Source, ProgramOnNoDrive,
    ::testing::Values(RemoteCase{"Unc", L"\\\\server\\share\\KorvelGUI\\KorvelGUI.exe"},
                      RemoteCase{"LongUnc", L"\\\\?\\UNC\\server\\share\\KorvelGUI\\KorvelGUI.exe"},
                      RemoteCase{"Volume", L"\\\\?\\Volume{6b29fc40-ca47-1067-b31d-00dd010662da}\\KorvelGUI.exe"},
                      RemoteCase{"Device", L"\\\\.\\C:\\KorvelGUI\\KorvelGUI.exe"},
                      RemoteCase{"Stream", L"C:\\KorvelGUI:hidden\\KorvelGUI.exe"}),
    [](const ::testing::TestParamInfo<RemoteCase>& info) { return std::string(info.param.name); });

// A drive letter made for a folder (subst) would hide the folders above
// that folder; its root is not a volume's root. Wine makes none: the
// root's path within its volume is given at the library's import of
// GetFinalPathNameByHandleW.
class SubstitutedDrive : public SourcePath {
protected:
    static DWORD WINAPI FinalPathFake(HANDLE file, LPWSTR buffer, DWORD size, DWORD flags)
    {
        if ((flags & (VOLUME_NAME_NONE | VOLUME_NAME_GUID | VOLUME_NAME_NT)) != VOLUME_NAME_NONE) {
            return s_real(file, buffer, size, flags);
        }
        ++s_asked;
        const std::wstring inVolume = L"\\Users\\someone\\drive";
        if (size <= inVolume.size()) {
            return static_cast<DWORD>(inVolume.size() + 1);
        }
        std::copy(inVolume.begin(), inVolume.end(), buffer);
        buffer[inVolume.size()] = L'\0';
        return static_cast<DWORD>(inVolume.size());
    }
    static decltype(&::GetFinalPathNameByHandleW) s_real;
    static int s_asked;
};

decltype(&::GetFinalPathNameByHandleW) SubstitutedDrive::s_real = nullptr;
int SubstitutedDrive::s_asked = 0;

TEST_F(SubstitutedDrive, IsRefused)
{
    InstalledProgram program;
    ProgramAt(program.Exe());
    s_asked = 0;
    test_support::ImportPatch patch(::GetModuleHandleW(L"ostrel.dll"), "kernel32.dll", "GetFinalPathNameByHandleW",
                                    reinterpret_cast<const void*>(&FinalPathFake));
    s_real = patch.Original<decltype(&::GetFinalPathNameByHandleW)>();

    EXPECT_EQ(1243u, Call(Export::Install).result);
    EXPECT_LE(1, s_asked) << "the root's place in its volume was not asked";
    ExpectNothingInstalled(spy->TakeTrace());
}

// The long form of a drive path is the same path.
TEST_F(SourcePath, LongFormOfADrivePathIsTaken)
{
    InstalledProgram program;
    ProgramAt(L"\\\\?\\" + program.Exe());
    EXPECT_EQ(0u, Call(Export::Install).result);
    EXPECT_TRUE(ReadBytes(InstalledDriverFile()) == ReadBytes(program.Driver()));
}

// A short (8.3) name of a folder on the way is the same folder: a console
// started through C:\PROGRA~1\... takes its own driver file.
TEST_F(SourcePath, ShortFormOfTheProgramsFolderIsTaken)
{
    InstalledProgram program;
    const std::wstring folder = program.Exe().substr(0, program.Exe().rfind(L'\\'));
    wchar_t shortFolder[MAX_PATH] = {};
    const DWORD length = ::GetShortPathNameW(folder.c_str(), shortFolder, MAX_PATH);
    ASSERT_TRUE(length > 0 && length < MAX_PATH);
    ASSERT_NE(folder, std::wstring(shortFolder)) << "the folder has a short name of its own";
    ProgramAt(std::wstring(shortFolder) + L"\\KorvelGUI.exe");
    EXPECT_EQ(0u, Call(Export::Install).result);
    EXPECT_TRUE(ReadBytes(InstalledDriverFile()) == ReadBytes(program.Driver()));
}

// While the copy is written, every folder above the source is held open
// as it was checked: not following a link, and without delete sharing, so
// that on Windows nobody can rename or replace it. (Wine lets a folder be
// renamed whatever its opens share, so the opens are looked at instead.)
// Each open of a folder is recorded at the library's import of CreateFileW,
// and each is checked from inside its first WriteFile.
class HeldFolders : public SourcePath {
protected:
    struct Open {
        std::wstring path;
        DWORD share;
        DWORD flags;
        HANDLE handle;
    };

    static HANDLE WINAPI CreateFake(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                    DWORD disposition, DWORD flags, HANDLE templateFile)
    {
        HANDLE h = s_create(path, access, share, security, disposition, flags, templateFile);
        if (h != INVALID_HANDLE_VALUE && (flags & FILE_FLAG_BACKUP_SEMANTICS)) {
            s_opens.push_back(Open{path, share, flags, h});
        }
        return h;
    }

    static BOOL WINAPI WriteFake(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
    {
        if (!s_checked) {
            s_checked = true;
            for (const Open& o : s_opens) {
                wchar_t buffer[1024] = {};
                const DWORD length = ::GetFinalPathNameByHandleW(o.handle, buffer, 1024,
                                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
                s_openDuringCopy.push_back(length > 0 && length < 1024 ? std::wstring(buffer, length) : L"");
            }
        }
        return s_write(file, data, size, written, overlapped);
    }

    static decltype(&::CreateFileW) s_create;
    static decltype(&::WriteFile) s_write;
    static std::vector<Open> s_opens;
    static std::vector<std::wstring> s_openDuringCopy;
    static bool s_checked;
};

decltype(&::CreateFileW) HeldFolders::s_create = nullptr;
decltype(&::WriteFile) HeldFolders::s_write = nullptr;
std::vector<HeldFolders::Open> HeldFolders::s_opens;
std::vector<std::wstring> HeldFolders::s_openDuringCopy;
bool HeldFolders::s_checked = false;

TEST_F(HeldFolders, UntilTheCopyHasEnded)
{
    InstalledProgram program;
    ProgramAt(program.Exe());
    s_opens.clear();
    s_openDuringCopy.clear();
    s_checked = false;
    {
        test_support::ImportPatch create(::GetModuleHandleW(L"ostrel.dll"), "kernel32.dll", "CreateFileW",
                                         reinterpret_cast<const void*>(&CreateFake));
        s_create = create.Original<decltype(&::CreateFileW)>();
        test_support::ImportPatch write(::GetModuleHandleW(L"ostrel.dll"), "kernel32.dll", "WriteFile",
                                        reinterpret_cast<const void*>(&WriteFake));
        s_write = write.Original<decltype(&::WriteFile)>();
        ASSERT_EQ(0u, Call(Export::Install).result);
    }
    ASSERT_TRUE(s_checked) << "the copy wrote nothing";
    // The root, then each folder down to the driver's.
    std::vector<std::wstring> expected;
    std::wstring folder = Parent(program.Driver());
    for (; folder.size() > 2; folder = Parent(folder)) {
        expected.insert(expected.begin(), folder);
    }
    expected.insert(expected.begin(), folder + L"\\");
    ASSERT_EQ(expected.size(), s_opens.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(Narrow(expected[i]), Narrow(s_opens[i].path));
        EXPECT_EQ(0u, s_opens[i].share & FILE_SHARE_DELETE) << Narrow(expected[i]) << " may be renamed";
        EXPECT_NE(0u, s_opens[i].flags & FILE_FLAG_OPEN_REPARSE_POINT) << Narrow(expected[i]) << " follows a link";
        EXPECT_EQ(0, lstrcmpiW((L"\\\\?\\" + expected[i]).c_str(), s_openDuringCopy[i].c_str()))
            << Narrow(expected[i]) << " was not held open during the copy";
    }
}

}  // namespace
