// The stand-in on the prefix's system: the image for its kernel, hosted by
// the winedevice of that architecture, and its non-paged memory of the type
// the system's version has.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "narrow.h"
#include "support.h"
#include "test_prefix.h"

namespace standin_test {
namespace {

std::wstring WindowsDir()
{
    wchar_t windows[MAX_PATH] = {};
    if (GetWindowsDirectoryW(windows, MAX_PATH) == 0)
        throw std::runtime_error("GetWindowsDirectoryW failed");
    return windows;
}

TEST(DriverHost, IsTheWinedeviceOfTheKernelsArchitecture)
{
    // Wine would run an i386 driver in its 32-bit winedevice even on a 64-bit
    // prefix; Windows never loads one there. Only the 64-bit host is right.
    const DWORD pid = standin::Client().GetState().hostProcessId;
    ASSERT_NE(0u, pid);
    handles::UniqueKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    ASSERT_TRUE(process) << "host process " << pid;
    wchar_t image[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    ASSERT_TRUE(QueryFullProcessImageNameW(process.get(), 0, image, &size));
    EXPECT_EQ(WindowsDir() + L"\\system32\\winedevice.exe", std::wstring(image));
    BOOL wow64 = TRUE;
    ASSERT_TRUE(IsWow64Process(process.get(), &wow64));
    EXPECT_FALSE(wow64) << "hosted by a 32-bit process";
    BOOL selfWow64 = FALSE;
    ASSERT_TRUE(IsWow64Process(GetCurrentProcess(), &selfWow64));
    EXPECT_EQ(test_support::ThisPrefix() == test_support::Prefix::Win64, selfWow64 != FALSE)
        << "this program is not where the prefix puts it";
}

// The Windows version Wine reports to winedevice, set for that program
// alone; removed again on destruction, and the driver reloaded either way.
class WinedeviceVersion {
public:
    explicit WinedeviceVersion(const wchar_t* version) { Set(version); }
    ~WinedeviceVersion()
    {
        RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
        Reload();
    }
    WinedeviceVersion(const WinedeviceVersion&) = delete;
    WinedeviceVersion& operator=(const WinedeviceVersion&) = delete;

    static void Reload()
    {
        standin::StopService(kServiceName);
        standin::StartService(kServiceName);
    }

private:
    static constexpr const wchar_t* kKey = L"Software\\Wine\\AppDefaults\\winedevice.exe";

    static void Set(const wchar_t* version)
    {
        const DWORD bytes = static_cast<DWORD>((wcslen(version) + 1) * sizeof(wchar_t));
        const LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"Version", REG_SZ, version, bytes);
        if (status != ERROR_SUCCESS)
            throw std::runtime_error("RegSetKeyValueW: " + std::to_string(status));
    }
};

struct PoolCase {
    const wchar_t* version;  // Wine's name of it
    uint32_t poolType;
};

void PrintTo(const PoolCase& c, std::ostream* os)
{
    *os << standin::Narrow(c.version);
}

class PoolType : public ::testing::TestWithParam<PoolCase> {};

constexpr uint32_t kNonPagedPool = 0;
constexpr uint32_t kNonPagedPoolNx = 512;

TEST_P(PoolType, FollowsTheVersionOfTheSystemTheDriverIsLoadedOn)
{
    std::unique_ptr<WinedeviceVersion> version;
    ASSERT_NO_THROW(version = std::make_unique<WinedeviceVersion>(GetParam().version));
    ASSERT_NO_THROW(WinedeviceVersion::Reload());
    EXPECT_EQ(GetParam().poolType, standin::Client().GetState().poolType);
}

INSTANTIATE_TEST_SUITE_P(Windows, PoolType,
                         ::testing::Values(PoolCase{L"vista", kNonPagedPool}, PoolCase{L"win7", kNonPagedPool},
                                           PoolCase{L"win8", kNonPagedPoolNx}, PoolCase{L"win81", kNonPagedPoolNx},
                                           PoolCase{L"win10", kNonPagedPoolNx}),
                         [](const ::testing::TestParamInfo<PoolCase>& info) {
                             return standin::Narrow(info.param.version);
                         });

}  // namespace
}  // namespace standin_test
