// korvelctl install puts the stand-in into the system's driver folder as the
// library does with its driver, and refuses a file that others could change.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "client.h"
#include "narrow.h"
#include "open_to_everyone.h"
#include "test_prefix.h"
#include "temp_files.h"
#include "tool_run.h"
#include "unix_links.h"

namespace standin_test {
namespace {

using test_support::RunResult;
using test_support::RunTool;

const wchar_t kCopyService[] = L"KorvelCtlCopy";

std::wstring WindowsDir()
{
    wchar_t windows[MAX_PATH] = {};
    ::GetWindowsDirectoryW(windows, MAX_PATH);
    return windows;
}

// The real System32 as this 32-bit program reaches it: through Sysnative on 64-bit Windows.
std::wstring RealSystem32()
{
    return WindowsDir() + (test_support::ThisPrefix() == test_support::Prefix::Win64 ? L"\\Sysnative" : L"\\System32");
}

// The path the service entry names, for the kernel.
std::wstring InstalledPath()
{
    return WindowsDir() + L"\\System32\\Drivers\\" + kCopyService + L".sys";
}
// The same file, for this program's file calls.
std::wstring InstalledFile()
{
    return RealSystem32() + L"\\Drivers\\" + kCopyService + L".sys";
}

std::optional<std::vector<char>> Bytes(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using test_support::Exists;

class KorvelctlInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_THROW(standin::RemoveService(kCopyService));
        ::DeleteFileW(InstalledFile().c_str());
    }
    void TearDown() override
    {
        EXPECT_NO_THROW(standin::RemoveService(kCopyService));
        ::DeleteFileW(InstalledFile().c_str());
    }
};

TEST_F(KorvelctlInstall, CopiesIntoTheDriverFolderAndRemoveDeletesTheCopy)
{
    const RunResult run = RunTool(std::wstring(L"install ") + kCopyService);
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ(InstalledPath(), standin::QueryServiceConfig(kCopyService).binaryPath);
    EXPECT_TRUE(Bytes(InstalledFile()) == Bytes(standin::DriverPathBesideProgram()));
    EXPECT_NE(std::string::npos, run.output.find(standin::Narrow(InstalledPath()))) << run.output;

    const RunResult removed = RunTool(std::wstring(L"remove ") + kCopyService);
    ASSERT_EQ(0u, removed.exitCode) << removed.output;
    EXPECT_FALSE(standin::ServiceExists(kCopyService));
    EXPECT_FALSE(Exists(InstalledFile())) << "the copy stayed";
}

// The name becomes a file name in the driver folder: no way out of it.
TEST_F(KorvelctlInstall, RefusesANameWithASeparator)
{
    const std::wstring outside = RealSystem32() + L"\\KorvelCtlOutside.sys";
    for (const wchar_t* name : {L"..\\KorvelCtlOutside", L"../KorvelCtlOutside", L"C:KorvelCtlOutside"}) {
        const RunResult run = RunTool(std::wstring(L"install ") + name);
        EXPECT_EQ(2u, run.exitCode) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("not a service name")) << run.output;
    }
    EXPECT_FALSE(Exists(outside));
}

// A driver file (first the file, then its folder) that Everyone may change.
TEST_F(KorvelctlInstall, RefusesASourceThatEveryoneMayChange)
{
    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, temp));
    const std::wstring folder = std::wstring(temp) + L"ctl" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring sys = folder + L"\\korvel.sys";
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(::CopyFileW(standin::DriverPathBesideProgram().c_str(), sys.c_str(), FALSE));

    for (const std::wstring& opened : {sys, folder}) {
        SCOPED_TRACE(standin::Narrow(opened));
        ASSERT_TRUE(test_support::OpenToEveryone(opened));
        ASSERT_NE(0u, test_support::EveryonesAccess(opened) & (FILE_WRITE_DATA | FILE_DELETE_CHILD));
        const RunResult run = RunTool(std::wstring(L"install ") + kCopyService + L" \"" + sys + L"\"");
        EXPECT_EQ(1u, run.exitCode) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("cannot install from")) << run.output;
        EXPECT_FALSE(standin::ServiceExists(kCopyService)) << "a service entry was made";
        EXPECT_FALSE(Exists(InstalledFile())) << "the driver was copied";
        // The next case opens only the folder.
        ::DeleteFileW(sys.c_str());
        ASSERT_TRUE(::CopyFileW(standin::DriverPathBesideProgram().c_str(), sys.c_str(), FALSE));
    }
    ::DeleteFileW(sys.c_str());
    ::RemoveDirectoryW(folder.c_str());
}

// copy-driver makes install's checked copy and nothing else: no service
// entry is made, started or removed; a source Everyone may change, or one
// through a link, is refused with korvelctl's own words and copies nothing.
TEST_F(KorvelctlInstall, CopyDriverCopiesOnlyAClosedSource)
{
    const RunResult copied = RunTool(std::wstring(L"copy-driver ") + kCopyService);
    ASSERT_EQ(0u, copied.exitCode) << copied.output;
    EXPECT_TRUE(Bytes(InstalledFile()) == Bytes(standin::DriverPathBesideProgram()));
    EXPECT_FALSE(standin::ServiceExists(kCopyService)) << "a service entry was made";
    ::DeleteFileW(InstalledFile().c_str());

    wchar_t temp[MAX_PATH] = {};
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, temp));
    const std::wstring folder = std::wstring(temp) + L"ctlcopy" + std::to_wstring(::GetCurrentProcessId());
    ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring sys = folder + L"\\korvel.sys";
    ASSERT_TRUE(::CopyFileW(standin::DriverPathBesideProgram().c_str(), sys.c_str(), FALSE));
    test_support::UnixLinks links;
    links.Make(sys, folder + L"\\link.sys");

    // First the link to the closed file, then the file opened to Everyone.
    for (const std::wstring& source : {folder + L"\\link.sys", sys}) {
        SCOPED_TRACE(standin::Narrow(source));
        if (source == sys) {
            ASSERT_TRUE(test_support::OpenToEveryone(sys));
        }
        const RunResult run = RunTool(std::wstring(L"copy-driver ") + kCopyService + L" \"" + source + L"\"");
        EXPECT_EQ(1u, run.exitCode) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("cannot copy from")) << run.output;
        EXPECT_NE(std::string::npos, run.output.find("refused")) << run.output;
        EXPECT_FALSE(Exists(InstalledFile())) << "the driver was copied";
    }
    links.RemoveAll(folder);
}

}  // namespace
}  // namespace standin_test
