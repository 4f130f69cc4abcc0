// Where Install takes the driver from: a source that others could change or
// swap is refused, and then nothing is copied or registered.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "import_patch.h"
#include "open_to_everyone.h"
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

std::wstring Parent(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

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

void PrintTo(const OpenedPlace& c, std::ostream* os) { *os << c.name; }

class WorldWritable : public ServiceTest, public ::testing::WithParamInterface<OpenedPlace> {};

TEST_P(WorldWritable, InstallInAnotherProcessRefusesTheSource)
{
    const OpenedPlace& c = GetParam();
    PlantedProgram program;
    std::wstring storage;
    const std::wstring& opened = c.path(program, storage);
    ASSERT_TRUE(test_support::OpenToEveryone(opened));
    ASSERT_EQ(c.shows, test_support::EveryonesAccess(opened) & c.shows) << "Everyone could not change " << Narrow(opened);

    EXPECT_EQ(1243u, program.RunInstall());
    EXPECT_FALSE(FileExists(InstalledDriverFile())) << "the driver was copied";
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

// Permissions that Wine cannot keep (it maps a file's DACL onto mode bits
// and reads back only SYSTEM, the owner and Everyone) are given to Install
// through its import of GetSecurityInfo, for one object of the source's path.
enum class Object { TheFile, ItsFolder, TheRoot };

struct Permissions {
    const char* name;
    Object object;
    // Its security descriptor; null: GetSecurityInfo fails with access denied.
    const wchar_t* sddl;
    DWORD result;
};

void PrintTo(const Permissions& c, std::ostream* os) { *os << c.name; }

class GivenPermissions : public ServiceTest, public ::testing::WithParamInterface<Permissions> {
protected:
    static DWORD WINAPI GetSecurityInfoFake(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION which,
                                            PSID* owner, PSID* group, PACL* dacl, PACL* sacl,
                                            PSECURITY_DESCRIPTOR* descriptor)
    {
        wchar_t buffer[1024] = {};
        DWORD length = ::GetFinalPathNameByHandleW(handle, buffer, 1024, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0 || length >= 1024 || s_object != std::wstring(buffer, length)) {
            return s_real(handle, type, which, owner, group, dacl, sacl, descriptor);
        }
        ++s_faked;
        if (s_sddl == nullptr) {
            return ERROR_ACCESS_DENIED;
        }
        PSECURITY_DESCRIPTOR made = nullptr;
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(s_sddl, SDDL_REVISION_1, &made, nullptr)) {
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
            *dacl = present && std::wcsstr(s_sddl, L"NO_ACCESS_CONTROL") == nullptr ? madeDacl : nullptr;
        }
        if (sacl) {
            *sacl = nullptr;
        }
        *descriptor = made;  // the caller frees it with LocalFree
        return ERROR_SUCCESS;
    }

    static decltype(&::GetSecurityInfo) s_real;
    static std::wstring s_object;
    static const wchar_t* s_sddl;
    static int s_faked;
};

decltype(&::GetSecurityInfo) GivenPermissions::s_real = nullptr;
std::wstring GivenPermissions::s_object;
const wchar_t* GivenPermissions::s_sddl = nullptr;
int GivenPermissions::s_faked = 0;

TEST_P(GivenPermissions, DecideWhetherInstallTakesTheSource)
{
    const Permissions& c = GetParam();
    const std::wstring file = FinalPathOf(SourceDriverPath());
    switch (c.object) {
    case Object::TheFile:
        s_object = file;
        break;
    case Object::ItsFolder:
        s_object = Parent(file);
        break;
    case Object::TheRoot:
        s_object = file.substr(0, file.find(L'\\', 4) + 1);
        break;
    }
    s_sddl = c.sddl;
    s_faked = 0;
    test_support::ImportPatch patch(::GetModuleHandleW(L"ostrel.dll"), "advapi32.dll", "GetSecurityInfo",
                                   reinterpret_cast<const void*>(&GetSecurityInfoFake));
    s_real = patch.Original<decltype(&::GetSecurityInfo)>();

    EXPECT_EQ(c.result, Call(Export::Install).result);
    EXPECT_EQ(1, s_faked) << "Install asked once for the permissions of " << Narrow(s_object);
    if (c.result == 0) {
        EXPECT_TRUE(ReadBytes(InstalledDriverFile()) == ReadBytes(SourceDriverPath()));
        EXPECT_EQ(std::optional<DWORD>(SERVICE_STOPPED), CurrentState());
    } else {
        const Trace calls = spy->TakeTrace();
        EXPECT_EQ(0u, CountOf(calls, WriteInstalled())) << "the installed file was opened for writing";
        EXPECT_EQ(0u, CountOf(calls, "CreateServiceW"));
        EXPECT_FALSE(FileExists(InstalledDriverFile())) << "the driver was copied";
        EXPECT_FALSE(CurrentState().has_value()) << "a service entry was made";
    }
}

const wchar_t kAdmins[] = L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)";

INSTANTIATE_TEST_SUITE_P(
    Source, GivenPermissions,
    ::testing::Values(
        // The file.
        Permissions{"UsersReadAndRun", Object::TheFile, L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)", 0},
        Permissions{"OneUserMayWrite", Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;FA;;;S-1-5-21-1-2-3-1001)", 0},
        Permissions{"UsersWriteAttributesOnly", Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;0x100;;;BU)", 0},
        Permissions{"UsersWrite", Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;FW;;;BU)", 1243},
        Permissions{"UsersAppend", Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;0x4;;;BU)", 1243},
        Permissions{"UsersGenericAll", Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;GA;;;BU)", 1243},
        Permissions{"AuthenticatedUsersModify", Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;0x1301bf;;;AU)", 1243},
        Permissions{"EveryoneDeletes", Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;SD;;;WD)", 1243},
        Permissions{"InteractiveChangesPermissions", Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;WD;;;IU)", 1243},
        Permissions{"EveryoneTakesOwnership", Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;;WO;;;WD)", 1243},
        Permissions{"OwnedByUsers", Object::TheFile, L"O:BUD:(A;;FA;;;SY)(A;;FA;;;BA)", 1243},
        Permissions{"NoDacl", Object::TheFile, L"O:BAD:NO_ACCESS_CONTROL", 1243},
        Permissions{"DeniedBeforeGranted", Object::TheFile, L"O:BAD:(D;;0xd0006;;;WD)(A;;FA;;;WD)", 0},
        Permissions{"GrantedBeforeDenied", Object::TheFile, L"O:BAD:(A;;FA;;;BU)(D;;FA;;;BU)", 1243},
        Permissions{"InheritOnlyGrant", Object::TheFile, L"O:BAD:(A;;FA;;;BA)(A;OICIIO;FA;;;BU)", 0},
        Permissions{"Unreadable", Object::TheFile, nullptr, 1243},
        // The folder it lies in.
        Permissions{"FolderAdmins", Object::ItsFolder, kAdmins, 0},
        Permissions{"FolderAddFilesAndSubfolders", Object::ItsFolder, L"O:BAD:(A;;FA;;;BA)(A;;0x1200af;;;AU)", 0},
        Permissions{"FolderDeleteChildren", Object::ItsFolder, L"O:BAD:(A;;FA;;;BA)(A;;0x40;;;BU)", 1243},
        Permissions{"FolderRename", Object::ItsFolder, L"O:BAD:(A;;FA;;;BA)(A;;SD;;;WD)", 1243},
        Permissions{"FolderChangePermissions", Object::ItsFolder, L"O:BAD:(A;;FA;;;BA)(A;;WD;;;AU)", 1243},
        Permissions{"FolderModify", Object::ItsFolder, L"O:BAD:(A;;FA;;;BA)(A;OICI;0x1301bf;;;AU)", 1243},
        Permissions{"FolderUnreadable", Object::ItsFolder, nullptr, 1243},
        // The root of its drive: the system drive's root lets Authenticated
        // Users make folders, and hands Modify down to what they make.
        Permissions{"SystemDriveRoot", Object::TheRoot,
                    L"O:SYD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;;0x4;;;AU)"
                    L"(A;OICIIO;SDGXGWGR;;;AU)",
                    0},
        Permissions{"RootOpenToAll", Object::TheRoot, L"O:SYD:(A;OICI;FA;;;WD)", 1243}),
    [](const ::testing::TestParamInfo<Permissions>& info) { return std::string(info.param.name); });

}  // namespace
