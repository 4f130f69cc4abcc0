// What Install leaves on the system: the service entry as the service manager
// reports it, the driver file in the system's driver folder, and where the
// file is taken from.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "client.h"
#include "service_fixture.h"

using namespace service_test;

namespace {

// GetModuleFileNameW's answer for `path`: cut to the buffer (and the buffer's
// size returned) when it does not fit with its terminator.
DWORD ReportPath(const std::wstring& path, wchar_t* buffer, DWORD size)
{
    if (path.size() < size) {
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = L'\0';
        return static_cast<DWORD>(path.size());
    }
    std::copy(path.begin(), path.begin() + (size - 1), buffer);
    buffer[size - 1] = L'\0';
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

// `dir` followed by a file name that brings the whole path to `length`.
std::wstring PathOfLength(const std::wstring& dir, size_t length)
{
    return dir + std::wstring(length - dir.size() - 4, L'x') + L".exe";
}

}  // namespace

TEST_F(ServiceTest, InstallRegistersAnAutomaticKernelDriverService)
{
    ASSERT_EQ(0u, Call(Export::Install).result);

    const standin::ServiceConfig config = standin::QueryServiceConfig(kServiceName);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_KERNEL_DRIVER), config.serviceType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_AUTO_START), config.startType);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ERROR_NORMAL), config.errorControl);
    EXPECT_EQ(L"Zanteth Driver", config.displayName);
    // A driver's image path is a file path, stored as it is, without quotes.
    EXPECT_EQ(InstalledDriverPath(), config.binaryPath);
    EXPECT_EQ(L"", config.loadOrderGroup);
    EXPECT_EQ(L"", config.firstDependency);
    EXPECT_EQ(0u, config.tagId);

    // What was asked for, where the system's answer cannot tell null from empty.
    const std::optional<CreateServiceArgs>& asked = spy->LastCreate();
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(static_cast<DWORD>(SERVICE_ALL_ACCESS), asked->access);
    EXPECT_EQ(InstalledDriverPath(), asked->binaryPath);
    EXPECT_TRUE(asked->groupIsNull);
    EXPECT_TRUE(asked->tagIsNull);
    EXPECT_TRUE(asked->dependenciesIsNull);
    EXPECT_TRUE(asked->accountIsNull);
    EXPECT_TRUE(asked->passwordIsNull);
}

struct OlderFile {
    const char* name;
    // What lies at the target before Install; null: nothing.
    std::function<std::vector<char>(const std::vector<char>& driver)> make;
};

void PrintTo(const OlderFile& c, std::ostream* os)
{
    *os << c.name;
}

class DriverFile : public ServiceTest, public ::testing::WithParamInterface<OlderFile> {};

TEST_P(DriverFile, InstallCopiesTheDriverAndUninstallDeletesIt)
{
    const std::wstring installed = InstalledDriverFile();
    std::optional<std::vector<char>> driver = ReadBytes(SourceDriverPath());
    ASSERT_TRUE(driver.has_value());
    if (GetParam().make) {
        WriteBytes(installed, GetParam().make(*driver));
        ASSERT_FALSE(ReadBytes(installed) == driver);
    }

    ASSERT_EQ(0u, Call(Export::Install).result);
    EXPECT_TRUE(ReadBytes(installed) == driver) << "the installed file differs from the driver";
    EXPECT_EQ(1u, CountCopies(spy->TakeTrace(), SourceDriverPath()));

    ASSERT_EQ(0u, Call(Export::Uninstall).result);
    EXPECT_FALSE(Exists(installed));
    EXPECT_TRUE(WaitUntilGone());
}

INSTANTIATE_TEST_SUITE_P(
    Target, DriverFile,
    ::testing::Values(OlderFile{"NoneThere", nullptr},
                      OlderFile{"LongerJunk",
                                [](const std::vector<char>& d) { return std::vector<char>(d.size() + 4096, 'J'); }},
                      OlderFile{"ShorterJunk", [](const std::vector<char>&) { return std::vector<char>(16, 'J'); }}),
    [](const ::testing::TestParamInfo<OlderFile>& info) { return std::string(info.param.name); });

// The entry is deleted, but a driver file left behind is a failure to report:
// Install would copy over a file still loaded, or one that stays locked.
TEST_F(ServiceTest, UninstallReportsAFileItCannotDelete)
{
    ASSERT_EQ(0u, Call(Export::Install).result);
    const std::wstring installed = InstalledDriverFile();
    // Open without delete sharing: DeleteFileW must fail.
    handles::UniqueKernelHandle lock(::CreateFileW(installed.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(lock);
    spy->TakeTrace();

    EXPECT_EQ(1243u, Call(Export::Uninstall).result);
    Trace calls = spy->TakeTrace();
    ASSERT_EQ(1u, CountOf(calls, DeleteDriver() + " -> error "));
    EXPECT_TRUE(WaitUntilGone());
    EXPECT_TRUE(Exists(installed));
}

TEST_F(ServiceTest, InstallWithoutTheDriverBesideTheProgramRegistersNothing)
{
    TempDir empty;
    // The driver's folder is there, the file is not.
    const std::wstring folder = empty.Path() + L"\\" + DriverFolder();
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring program = empty.Path() + L"\\host.exe";
    spy->programPath = [&](wchar_t* buffer, DWORD size) -> std::optional<DWORD> {
        return ReportPath(program, buffer, size);
    };

    EXPECT_EQ(1243u, Call(Export::Install).result);
    ::RemoveDirectoryW(folder.c_str());
    Trace calls = spy->TakeTrace();
    EXPECT_EQ(1u, CountOf(calls, ReadSource(empty.Path() + L"\\" + DriverFolder() + L"\\korvel.sys") + " -> error "));
    EXPECT_EQ(0u, CountOf(calls, WriteInstalled()));
    EXPECT_EQ(0u, CountOf(calls, OpenScm(SC_MANAGER_CREATE_SERVICE)));
    EXPECT_EQ(0u, CountOf(calls, "CreateServiceW"));
    EXPECT_FALSE(CurrentState().has_value()) << "a service entry was made";
    EXPECT_FALSE(Exists(InstalledDriverFile()));
}

struct ProgramPath {
    const char* name;
    // What GetModuleFileNameW reports; null: it fails.
    std::function<std::wstring()> path;
    // Whether the program directory cannot be had (a cut path, none, no folder).
    bool fails;
};

void PrintTo(const ProgramPath& c, std::ostream* os)
{
    *os << c.name;
}

class ProgramDirectory : public ServiceTest, public ::testing::WithParamInterface<ProgramPath> {};

// Without a program directory there is no driver to take: "i386\korvel.sys"
// alone would be found in whatever the current directory is.
TEST_P(ProgramDirectory, InstallTakesTheDriverFromIt)
{
    const ProgramPath& c = GetParam();
    const std::wstring reported = c.path ? c.path() : std::wstring();
    spy->programPath = [&](wchar_t* buffer, DWORD size) -> std::optional<DWORD> {
        EXPECT_EQ(static_cast<DWORD>(MAX_PATH), size);
        if (!c.path) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        return ReportPath(reported, buffer, size);
    };

    TempDir elsewhere;
    {
        CurrentDirectory cd(elsewhere.Path());
        EXPECT_EQ(c.fails ? 1243u : 0u, Call(Export::Install).result)
            << "current directory without the driver's folder";
    }
    EXPECT_EQ(c.fails ? 0u : 1u, CountOf(spy->TakeTrace(), ReadSource(SourceDriverPath())));
    EXPECT_EQ(!c.fails, CurrentState().has_value());
    if (!c.fails) {
        ASSERT_EQ(0u, Call(Export::Uninstall).result);
        ASSERT_TRUE(WaitUntilGone());
    }

    {
        CurrentDirectory cd(ProgramDir());
        EXPECT_EQ(c.fails ? 1243u : 0u, Call(Export::Install).result)
            << "current directory holding the driver's folder";
    }
    const Trace calls = spy->TakeTrace();
    EXPECT_EQ(0u, CountOf(calls, ReadSource(DriverFolder() + L"\\korvel.sys")));
    EXPECT_EQ(c.fails ? 0u : 1u, CountCopies(calls, SourceDriverPath()));
    EXPECT_EQ(!c.fails, Exists(InstalledDriverFile()));
}

INSTANTIATE_TEST_SUITE_P(
    Path, ProgramDirectory,
    ::testing::Values(
        // A real directory before the cut: only the length check keeps it out.
        ProgramPath{"CutAt260", [] { return PathOfLength(ProgramDir(), 300); }, true},
        ProgramPath{"ExactlyFillsTheBuffer", [] { return PathOfLength(ProgramDir(), MAX_PATH); }, true},
        ProgramPath{"LongestThatFits", [] { return PathOfLength(ProgramDir(), MAX_PATH - 1); }, false},
        ProgramPath{"NoBackslash", [] { return std::wstring(L"service_tests.exe"); }, true},
        ProgramPath{"Unreadable", nullptr, true}),
    [](const ::testing::TestParamInfo<ProgramPath>& info) { return std::string(info.param.name); });
