// The client's own behaviour and the service helpers around the driver.
#include "support.h"
#include "test_prefix.h"

#include <cstring>
#include <stdexcept>
#include <thread>

namespace standin_test {
namespace {

TEST(MakeRecord, FillsTheIdAndAZeroTerminatedPath)
{
    const _PROCESS_INFO r = standin::MakeRecord(4242, L"C:\\a.exe");
    EXPECT_EQ(r.ProcessId, 4242u);
    EXPECT_EQ(std::wstring(r.ImagePath), L"C:\\a.exe");
    EXPECT_EQ(r.ImagePath[8], L'\0');
}

TEST(MakeRecord, TakesAt259CharactersAndNoMore)
{
    const std::wstring longest(259, L'x');
    const _PROCESS_INFO r = standin::MakeRecord(1, longest);
    EXPECT_EQ(std::wstring(r.ImagePath), longest);
    EXPECT_EQ(r.ImagePath[259], L'\0');
    EXPECT_THROW(standin::MakeRecord(1, std::wstring(260, L'x')), std::length_error);
}

TEST(MakeRecord, AllowsAnEmptyPath)
{
    // The library must meet such a record to show its internal error.
    const _PROCESS_INFO r = standin::MakeRecord(9, L"");
    EXPECT_EQ(r.ImagePath[0], L'\0');
}

// i386 on 32-bit Windows; amd64 on 64-bit Windows, the only driver its kernel loads.
TEST(DriverPath, IsTheFolderOfTheSystemsKernelBesideTheProgram)
{
    wchar_t exe[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, exe, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::wstring dir(exe, length);
    dir.resize(dir.find_last_of(L'\\') + 1);
    const std::wstring path = standin::DriverPathBesideProgram();
    EXPECT_EQ(path, dir + test_support::DriverFolder() + L"\\korvel.sys");
    EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

using ClientTest = StandinTest;

TEST_F(ClientTest, WaitForReturnsTheLogOnceTheRequestArrives)
{
    std::thread sender([] {
        Sleep(200);
        Gate gate;
        gate.SendPid(IOCTL_DENY_PROCESS, 31337);
    });
    std::vector<standin::LogEntry> log;
    EXPECT_NO_THROW(log = client->WaitFor(IOCTL_DENY_PROCESS, 5000));
    sender.join();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].input, 31337u);
}

TEST_F(ClientTest, WaitForGivesUpAfterItsTimeout)
{
    Gate gate;
    gate.SendPid(IOCTL_ALLOW_PROCESS, 1);
    const DWORD start = GetTickCount();
    EXPECT_THROW(client->WaitFor(IOCTL_DENY_PROCESS, 300), std::runtime_error);
    EXPECT_GE(GetTickCount() - start, 300u);
}

TEST_F(ClientTest, QueueOfOneRecordHoldsIt)
{
    client->Queue(77, L"D:\\x\\y.exe");
    Gate gate;
    const auto fetched = gate.Fetch(1);
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_TRUE(SameRecord(fetched[0], standin::MakeRecord(77, L"D:\\x\\y.exe")));
}

TEST(Service, ExistsOnlyWhileInstalled)
{
    EXPECT_TRUE(standin::ServiceExists(kServiceName));
    EXPECT_FALSE(standin::ServiceExists(L"KorvelStandInNeverInstalled"));
}

// Stops the driver and brings it back, whatever the test body does.
class StoppedDriver : public ::testing::Test {
protected:
    void SetUp() override { standin::StopService(kServiceName); }
    void TearDown() override { standin::StartService(kServiceName); }
};

TEST_F(StoppedDriver, TakesBothDevicesAway)
{
    EXPECT_THROW(standin::Client(), std::runtime_error);
    EXPECT_FALSE(OpenDevice(KORVEL_DEVICE_PATH, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED));

    // Starting again gives a fresh driver.
    standin::StartService(kServiceName);
    standin::Client client;
    const standin::State state = client.GetState();
    EXPECT_EQ(state.queued, 0u);
    EXPECT_EQ(state.stopCount, 0u);
    EXPECT_TRUE(client.ReadLog().empty());
    Gate gate;
    EXPECT_EQ(gate.Count(), 0u);
}

TEST(ServiceInstall, ReplacesALeftoverEntry)
{
    const std::wstring name = L"KorvelStandInLeftover";
    standin::InstallService(name, L"C:\\nowhere\\old.sys");
    standin::InstallService(name, standin::DriverPathBesideProgram());

    const standin::ServiceConfig config = standin::QueryServiceConfig(name);
    EXPECT_EQ(config.serviceType, static_cast<DWORD>(SERVICE_KERNEL_DRIVER));
    EXPECT_EQ(config.startType, static_cast<DWORD>(SERVICE_DEMAND_START));
    EXPECT_EQ(config.binaryPath, standin::DriverPathBesideProgram());

    standin::RemoveService(name);
    EXPECT_FALSE(standin::ServiceExists(name));
}

}  // namespace
}  // namespace standin_test
