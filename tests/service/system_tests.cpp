// Install on each kind of system: which driver it copies, to where, and the
// systems it refuses. The prefix's own system is run for real; the others
// are faked at the library's import table (IsWow64Process2 as it is looked
// up, IsWow64Process, GetNativeSystemInfo).
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "client.h"
#include "service_fixture.h"

using namespace service_test;

namespace {

constexpr USHORT kMachineArm64 = 0xAA64;
constexpr USHORT kMachineArmNt = 0x01C4;

std::wstring WindowsDir()
{
    wchar_t windows[MAX_PATH] = {};
    if (::GetWindowsDirectoryW(windows, MAX_PATH) == 0) {
        throw std::runtime_error("GetWindowsDirectoryW failed");
    }
    return windows;
}

// What a PE file's headers say about it; machine 0 when it is no PE.
struct ImageHeaders {
    WORD machine;
    WORD magic;
    WORD characteristics;
};

ImageHeaders ReadHeaders(const std::vector<char>& bytes)
{
    ImageHeaders none{0, 0, 0};
    if (bytes.size() < sizeof(IMAGE_DOS_HEADER)) {
        return none;
    }
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, bytes.data(), sizeof(dos));
    const size_t at = static_cast<size_t>(dos.e_lfanew);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || at + 4 + sizeof(IMAGE_FILE_HEADER) + sizeof(WORD) > bytes.size()) {
        return none;
    }
    DWORD signature;
    std::memcpy(&signature, bytes.data() + at, sizeof(signature));
    if (signature != IMAGE_NT_SIGNATURE) {
        return none;
    }
    IMAGE_FILE_HEADER file;
    std::memcpy(&file, bytes.data() + at + 4, sizeof(file));
    WORD magic;
    std::memcpy(&magic, bytes.data() + at + 4 + sizeof(file), sizeof(magic));
    return ImageHeaders{file.Machine, magic, file.Characteristics};
}

struct Host {
    std::wstring image;
    BOOL wow64;
};

Host DescribeProcess(DWORD pid)
{
    handles::UniqueKernelHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        throw std::runtime_error("OpenProcess failed");
    }
    wchar_t image[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (!::QueryFullProcessImageNameW(process.get(), 0, image, &size)) {
        throw std::runtime_error("QueryFullProcessImageNameW failed");
    }
    Host host{image, FALSE};
    if (!::IsWow64Process(process.get(), &host.wow64)) {
        throw std::runtime_error("IsWow64Process failed");
    }
    return host;
}

}  // namespace

// The file in the real System32\drivers is the image for the kernel of the
// system, the service entry names it by its System32 path, and the driver
// runs in the host of that kernel's architecture.
TEST_F(ServiceTest, InstallPutsTheImageForTheKernelIntoTheRealSystemFolder)
{
    const bool win64 = ThisPrefix() == Prefix::Win64;
    ASSERT_EQ(0u, Call(Export::Install).result);
    std::optional<std::vector<char>> installed = ReadBytes(InstalledDriverFile());
    ASSERT_TRUE(installed.has_value()) << "nothing in the real System32\\drivers";
    EXPECT_TRUE(installed == ReadBytes(SourceDriverPath()));
    const ImageHeaders headers = ReadHeaders(*installed);
    EXPECT_EQ(win64 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386, headers.machine);
    EXPECT_EQ(win64 ? IMAGE_NT_OPTIONAL_HDR64_MAGIC : IMAGE_NT_OPTIONAL_HDR32_MAGIC, headers.magic)
        << (win64 ? "not PE32+" : "not PE32");
    EXPECT_EQ(0, headers.characteristics & IMAGE_FILE_DLL) << "a driver image carries no DLL flag";
    EXPECT_EQ(InstalledDriverPath(), standin::QueryServiceConfig(kServiceName).binaryPath);

    ASSERT_EQ(0u, Call(Export::Start).result);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    DWORD pid = 0;
    ASSERT_NO_THROW(pid = standin::Client().GetState().hostProcessId);
    ASSERT_NE(0u, pid) << "the driver names no host process";
    Host host;
    ASSERT_NO_THROW(host = DescribeProcess(pid));
    // A 64-bit host is no WOW64 process; Wine's 32-bit one lives in syswow64.
    EXPECT_FALSE(host.wow64) << "the driver runs in a 32-bit host: " << Narrow(host.image);
    EXPECT_EQ(WindowsDir() + L"\\system32\\winedevice.exe", host.image);

    ASSERT_EQ(0u, Call(Export::Stop).result);
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    ASSERT_EQ(0u, Call(Export::Uninstall).result);
    EXPECT_FALSE(Exists(InstalledDriverFile()));
    EXPECT_TRUE(WaitUntilGone());
}

namespace {

// What the library is shown, and where Install must copy from and to.
struct SystemCase {
    const char* name;
    std::function<void(ScmSpy&)> fake;  // null: the prefix's own system
    // Null: the system is refused. Else the driver's folder beside the program
    // and the alias of System32 the copy goes to.
    std::function<std::wstring()> folder;
    std::function<std::wstring()> target;
};

void PrintTo(const SystemCase& c, std::ostream* os)
{
    *os << c.name;
}

std::function<void(ScmSpy&)> Newer(USHORT processMachine, USHORT nativeMachine, BOOL wow64, WORD emulated)
{
    return [=](ScmSpy& s) {
        s.isWow64Process2 = ScmSpy::Wow64Process2{true, processMachine, nativeMachine, 0};
        s.isWow64Process = [wow64](BOOL* out) -> std::optional<BOOL> {
            *out = wow64;
            return TRUE;
        };
        // What an x86 program is told on ARM64: the architecture it is emulated on.
        s.nativeArchitecture = [emulated]() -> std::optional<WORD> { return emulated; };
    };
}

std::function<void(ScmSpy&)> Older(BOOL wow64, WORD native)
{
    return [=](ScmSpy& s) {
        s.isWow64Process2 = ScmSpy::Wow64Process2{false, 0, 0, 0};
        s.isWow64Process = [wow64](BOOL* out) -> std::optional<BOOL> {
            *out = wow64;
            return TRUE;
        };
        s.nativeArchitecture = [native]() -> std::optional<WORD> { return native; };
    };
}

std::function<std::wstring()> Is(const wchar_t* text)
{
    return [text] { return std::wstring(text); };
}

const std::vector<SystemCase> kSystems = {
    // The prefix as it is: Wine's kernel32 has IsWow64Process2.
    {"ThisPrefix", nullptr, DriverFolder, [] { return ThisPrefix() == Prefix::Win64 ? L"Sysnative" : L"System32"; }},
    // The prefix as a system before Windows 10 sees it.
    {"ThisPrefixWithoutIsWow64Process2",
     [](ScmSpy& s) {
         s.isWow64Process2 = ScmSpy::Wow64Process2{false, 0, 0, 0};
     },
     DriverFolder, [] { return ThisPrefix() == Prefix::Win64 ? L"Sysnative" : L"System32"; }},
    {"Windows10X86", Newer(IMAGE_FILE_MACHINE_UNKNOWN, IMAGE_FILE_MACHINE_I386, FALSE, PROCESSOR_ARCHITECTURE_INTEL),
     Is(L"i386"), Is(L"System32")},
    {"Windows10Amd64", Newer(IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_AMD64, TRUE, PROCESSOR_ARCHITECTURE_AMD64),
     Is(L"amd64"), Is(L"Sysnative")},
    {"Windows11Arm64", Newer(IMAGE_FILE_MACHINE_I386, kMachineArm64, TRUE, PROCESSOR_ARCHITECTURE_AMD64), nullptr,
     nullptr},
    {"Windows10Arm64WithoutX64Emulation",
     Newer(IMAGE_FILE_MACHINE_I386, kMachineArm64, TRUE, PROCESSOR_ARCHITECTURE_INTEL), nullptr, nullptr},
    {"WindowsRtArm", Newer(IMAGE_FILE_MACHINE_I386, kMachineArmNt, TRUE, PROCESSOR_ARCHITECTURE_INTEL), nullptr,
     nullptr},
    {"IsWow64Process2Fails",
     [](ScmSpy& s) {
         s.isWow64Process2 = ScmSpy::Wow64Process2{true, 0, 0, ERROR_ACCESS_DENIED};
     },
     nullptr, nullptr},
    {"Windows7X86", Older(FALSE, PROCESSOR_ARCHITECTURE_INTEL), Is(L"i386"), Is(L"System32")},
    {"Windows7Amd64", Older(TRUE, PROCESSOR_ARCHITECTURE_AMD64), Is(L"amd64"), Is(L"Sysnative")},
    {"Windows7Itanium", Older(TRUE, PROCESSOR_ARCHITECTURE_IA64), nullptr, nullptr},
    {"Windows7IsWow64ProcessFails",
     [](ScmSpy& s) {
         s.isWow64Process2 = ScmSpy::Wow64Process2{false, 0, 0, 0};
         s.isWow64Process = [](BOOL*) -> std::optional<BOOL> {
             ::SetLastError(ERROR_ACCESS_DENIED);
             return FALSE;
         };
     },
     nullptr, nullptr},
};

class System : public ServiceTest, public ::testing::WithParamInterface<SystemCase> {};

}  // namespace

TEST_P(System, InstallCopiesTheDriverForItsKernelOrRefusesBeforeAnything)
{
    const SystemCase& c = GetParam();
    if (c.fake) {
        c.fake(*spy);
    }
    const DWORD result = Call(Export::Install).result;
    const Trace calls = spy->TakeTrace();
    std::string lines;
    for (const std::string& line : calls) {
        lines += "\n  " + line;
    }
    SCOPED_TRACE("calls made:" + lines);

    if (!c.folder) {
        EXPECT_EQ(1243u, result);
        EXPECT_EQ(QueryOfMissing(), calls) << "something was copied or registered";
        EXPECT_FALSE(CurrentState().has_value());
        EXPECT_FALSE(Exists(InstalledDriverFile()));
        return;
    }
    const std::wstring source = ProgramDir() + c.folder() + L"\\korvel.sys";
    const std::string write = "CreateFileW " + Narrow(WindowsDir() + L"\\" + c.target() + L"\\Drivers\\Zanteth.sys") +
                              " " + Hex(GENERIC_WRITE) + " share " + Hex(0) + " disposition " +
                              std::to_string(CREATE_ALWAYS);
    ASSERT_EQ(1u, CountOf(calls, ReadSource(source))) << "expected the copy from " << Narrow(source);
    ASSERT_EQ(1u, CountOf(calls, write)) << "expected the copy to " << write;
    if (c.folder() == DriverFolder()) {
        // The prefix's own system: installed for real.
        EXPECT_EQ(0u, result);
        EXPECT_EQ(0u, CountOf(calls, write + " -> error ")) << "the copy failed";
        EXPECT_TRUE(ReadBytes(InstalledDriverFile()) == ReadBytes(SourceDriverPath()));
        EXPECT_EQ(InstalledDriverPath(), standin::QueryServiceConfig(kServiceName).binaryPath);
    } else {
        // Another system's target does not exist in this prefix (a 64-bit one
        // has no SysWOW64\drivers, a 32-bit one no Sysnative): the copy fails,
        // and nothing is registered.
        EXPECT_EQ(1243u, result);
        EXPECT_EQ(1u, CountOf(calls, write + " -> error 3"));
        EXPECT_EQ(0u, CountOf(calls, "CreateServiceW"));
        EXPECT_FALSE(CurrentState().has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, System, ::testing::ValuesIn(kSystems),
                         [](const ::testing::TestParamInfo<SystemCase>& info) { return std::string(info.param.name); });

// Uninstall reaches the file past the redirection as Install did; when it
// cannot tell whether the process is redirected, the entry is gone (as when
// the Windows directory is unreadable) and the file stays.
TEST_F(ServiceTest, UninstallThatCannotTellTheRedirectionKeepsTheFile)
{
    ASSERT_NO_FATAL_FAILURE(BringTo(Initial::Stopped));
    spy->isWow64Process = [](BOOL*) -> std::optional<BOOL> {
        ::SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    };
    EXPECT_EQ(1243u, Call(Export::Uninstall).result);
    const Trace calls = spy->TakeTrace();
    EXPECT_EQ(1u, CountOf(calls, "DeleteService"));
    EXPECT_EQ(0u, CountOf(calls, "DeleteFileW"));
    EXPECT_TRUE(WaitUntilGone());
    EXPECT_TRUE(Exists(InstalledDriverFile()));
}

// On a terminal server GetWindowsDirectoryW gives a program that is not
// Terminal Server aware a private folder of its user's; the driver goes to
// the system's, which GetSystemWindowsDirectoryW names. The library does not
// even import the other.
TEST_F(ServiceTest, TheLibraryNeverAsksForAPerUserWindowsFolder)
{
    HMODULE library = ::GetModuleHandleW(L"ostrel.dll");
    ASSERT_NE(nullptr, library);
    // Put back as it was: the real call, for as long as the patch lives.
    const void* replacement = reinterpret_cast<const void*>(&::GetSystemWindowsDirectoryW);
    EXPECT_THROW(test_support::ImportPatch(library, "kernel32.dll", "GetWindowsDirectoryW", replacement),
                 std::runtime_error);
    EXPECT_NO_THROW(test_support::ImportPatch(library, "kernel32.dll", "GetSystemWindowsDirectoryW", replacement));
}

namespace {

// korvelctl picks the stand-in through the client, which links the library's
// own choice of driver; here the test program is the client's host, and its
// own imports are faked as the library's are above.
USHORT g_nativeMachine = IMAGE_FILE_MACHINE_UNKNOWN;
decltype(&::GetProcAddress) g_realGetProcAddress = nullptr;

BOOL WINAPI FakeIsWow64Process2(HANDLE, USHORT* processMachine, USHORT* nativeMachine)
{
    *processMachine = g_nativeMachine == IMAGE_FILE_MACHINE_I386 ? IMAGE_FILE_MACHINE_UNKNOWN : IMAGE_FILE_MACHINE_I386;
    *nativeMachine = g_nativeMachine;
    return TRUE;
}

FARPROC WINAPI FakeGetProcAddress(HMODULE module, LPCSTR name)
{
    const bool byName = (reinterpret_cast<ULONG_PTR>(name) >> 16) != 0;
    if (byName && std::strcmp(name, "IsWow64Process2") == 0) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FakeIsWow64Process2));
    }
    return g_realGetProcAddress(module, name);
}

struct ToolCase {
    const char* name;
    USHORT nativeMachine;
    const wchar_t* folder;  // null: refused
};

void PrintTo(const ToolCase& c, std::ostream* os)
{
    *os << c.name;
}

class ToolSystem : public ::testing::TestWithParam<ToolCase> {};

}  // namespace

TEST_P(ToolSystem, KorvelctlChoosesTheDriverAsTheLibraryDoes)
{
    const ToolCase& c = GetParam();
    g_nativeMachine = c.nativeMachine;
    test_support::ImportPatch patch(::GetModuleHandleW(nullptr), "kernel32.dll", "GetProcAddress",
                                    reinterpret_cast<const void*>(&FakeGetProcAddress));
    g_realGetProcAddress = patch.Original<decltype(&::GetProcAddress)>();
    if (c.folder == nullptr) {
        EXPECT_THROW(standin::DriverPathBesideProgram(), std::runtime_error);
        return;
    }
    std::wstring path;
    ASSERT_NO_THROW(path = standin::DriverPathBesideProgram());
    EXPECT_EQ(ProgramDir() + c.folder + L"\\korvel.sys", path);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ToolSystem,
                         ::testing::Values(ToolCase{"X86", IMAGE_FILE_MACHINE_I386, L"i386"},
                                           ToolCase{"Amd64", IMAGE_FILE_MACHINE_AMD64, L"amd64"},
                                           ToolCase{"Arm64", kMachineArm64, nullptr},
                                           ToolCase{"ArmNt", kMachineArmNt, nullptr}),
                         [](const ::testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });
