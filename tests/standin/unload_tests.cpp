// The stand-in's unload keeps Windows' rule: a legacy driver is unloaded only
// once no handle of its devices is open, its service reports STOP_PENDING
// until then, and new opens of its devices fail with 2 meanwhile. Wine would
// unload it at once. The unload waits,
// bounded, and notes the open handles when it began and when it ended.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support.h"

namespace standin_test {
namespace {

// Sends the stop on a thread of its own: Wine's ControlService waits for the
// unload (at most some 10 s, then it fails), Windows' returns at once.
class StopAsked {
public:
    StopAsked()
        : m_thread([] {
              handles::UniqueService scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
              handles::UniqueService service(scm ? OpenServiceW(scm.get(), kServiceName.c_str(), SERVICE_STOP)
                                                 : nullptr);
              SERVICE_STATUS status{};
              if (service)
                  ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
          })
    {
    }
    ~StopAsked() { m_thread.join(); }

private:
    std::thread m_thread;
};

struct HeldCase {
    const char* name;
    bool gate;     // a handle of the gate device held
    bool control;  // and one of the control device
};

void PrintTo(const HeldCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnloadWaits : public ::testing::TestWithParam<HeldCase> {
protected:
    void SetUp() override { standin::ClearUnloadNote(kServiceName); }
    void TearDown() override
    {
        standin::WaitForServiceState(kServiceName, SERVICE_STOPPED, STANDIN_UNLOAD_WAIT_MS + 5000);
        standin::StartService(kServiceName);
    }
};

}  // namespace

TEST_P(UnloadWaits, ForTheLastHandleOfItsDevices)
{
    const HeldCase& c = GetParam();
    std::vector<handles::UniqueKernelHandle> held;
    if (c.gate)
        held.push_back(OpenDevice(KORVEL_DEVICE_PATH, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED));
    if (c.control)
        held.push_back(OpenDevice(STANDIN_CTL_WIN32_NAME, FILE_ATTRIBUTE_NORMAL));
    for (const auto& handle : held)
        ASSERT_TRUE(handle);

    StopAsked stop;
    if (!held.empty()) {
        Sleep(300);
        EXPECT_EQ(static_cast<DWORD>(SERVICE_STOP_PENDING), standin::ServiceState(kServiceName))
            << "unloaded with handles open";
        EXPECT_FALSE(standin::ReadUnloadNote(kServiceName).has_value());
        // Meanwhile no device of the driver opens, as on Windows while an
        // unload is pending; the refused opens keep no count.
        for (const wchar_t* path : {KORVEL_DEVICE_PATH, STANDIN_CTL_WIN32_NAME}) {
            handles::UniqueKernelHandle refused(CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            const DWORD error = GetLastError();
            EXPECT_FALSE(refused) << "opened while the unload waits";
            EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), error);
        }
        held.clear();
    }
    ASSERT_TRUE(standin::WaitForServiceState(kServiceName, SERVICE_STOPPED, 5000)) << "the last close let it unload";
    const std::optional<standin::UnloadNote> note = standin::ReadUnloadNote(kServiceName);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ((c.gate ? 1u : 0u) + (c.control ? 1u : 0u), note->openAtStart);
    EXPECT_EQ(0u, note->openAtEnd);
}

INSTANTIATE_TEST_SUITE_P(Stop, UnloadWaits,
                         ::testing::Values(HeldCase{"NothingOpen", false, false}, HeldCase{"GateHandle", true, false},
                                           HeldCase{"ControlHandle", false, true}, HeldCase{"Both", true, true}),
                         [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

// A handle never closed: the unload goes ahead after its bound, and its note
// says that a handle was still open.
TEST_F(UnloadWaits, NoLongerThanItsBound)
{
    handles::UniqueKernelHandle held = OpenDevice(STANDIN_CTL_WIN32_NAME, FILE_ATTRIBUTE_NORMAL);
    ASSERT_TRUE(held);
    const DWORD start = GetTickCount();
    StopAsked stop;
    ASSERT_TRUE(standin::WaitForServiceState(kServiceName, SERVICE_STOPPED, STANDIN_UNLOAD_WAIT_MS + 5000));
    EXPECT_GE(GetTickCount() - start, STANDIN_UNLOAD_WAIT_MS - 500);
    const std::optional<standin::UnloadNote> note = standin::ReadUnloadNote(kServiceName);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(1u, note->openAtStart);
    EXPECT_EQ(1u, note->openAtEnd);
}

}  // namespace standin_test
