// Hosts that end or unload the library while monitoring runs, as separate
// processes: the stop request must still reach the driver, and nothing hangs.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "gate_fixture.h"

using namespace gate;

namespace {

class Process {
public:
    explicit Process(const std::wstring& arguments)
    {
        wchar_t path[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring exe(path);
        exe = exe.substr(0, exe.rfind(L'\\') + 1) + L"monitor_host.exe";
        std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (::CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
            handles::UniqueKernelHandle thread(pi.hThread);
            m_process.reset(pi.hProcess);
            m_pid = pi.dwProcessId;
        }
    }
    ~Process()
    {
        if (m_process && ::WaitForSingleObject(m_process.get(), 0) != WAIT_OBJECT_0) {
            ::TerminateProcess(m_process.get(), 99);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool Started() const { return m_process.is_valid(); }
    DWORD Pid() const { return m_pid; }
    // The exit code, or STILL_ACTIVE when it did not end in time.
    DWORD WaitForExit(DWORD ms)
    {
        if (::WaitForSingleObject(m_process.get(), ms) != WAIT_OBJECT_0) {
            return STILL_ACTIVE;
        }
        DWORD code = 0;
        ::GetExitCodeProcess(m_process.get(), &code);
        return code;
    }

private:
    handles::UniqueKernelHandle m_process;
    DWORD m_pid = 0;
};

class NamedEvent {
public:
    explicit NamedEvent(const std::wstring& tag)
        : m_name(L"korvel-test-" + tag + L"-" + std::to_wstring(::GetCurrentProcessId())),
          m_handle(::CreateEventW(nullptr, TRUE, FALSE, m_name.c_str()))
    {
    }
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;
    const std::wstring& Name() const { return m_name; }
    bool Wait(DWORD ms) { return ::WaitForSingleObject(m_handle.get(), ms) == WAIT_OBJECT_0; }
    void Set() { ::SetEvent(m_handle.get()); }

private:
    std::wstring m_name;
    handles::UniqueKernelHandle m_handle;
};

}  // namespace

class HostTest : public MonitorTest {};

TEST_F(HostTest, ExitWhileIdleSendsTheStopRequest)
{
    NamedEvent ready(L"ready");
    Process host(L"exit-idle " + ready.Name());
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(ready.Wait(10000));
    EXPECT_EQ(0u, host.WaitForExit(10000));
    std::vector<Request> requests = Requests(FromPid(client->ReadLog(), host.Pid()));
    EXPECT_EQ((std::vector<Request>{Allow(host.Pid()), Register(), StopMonitoring()}), requests);
    EXPECT_EQ(0u, client->GetState().openHandles);
}

TEST_F(HostTest, ExitInTheMiddleOfABatchSendsTheStopRequest)
{
    NamedEvent ready(L"batch");
    Process host(L"exit-in-batch " + ready.Name());
    ASSERT_TRUE(host.Started());
    WaitForRequests(*client, [](const std::vector<Request>& r) { return OfCode(r, IOCTL_REGISTER_EVENT).size() == 1; });
    Queue({123});
    ASSERT_TRUE(ready.Wait(10000)) << "the batch reached the host's callback";
    EXPECT_EQ(0u, host.WaitForExit(10000));
    std::vector<Request> requests = Requests(FromPid(client->ReadLog(), host.Pid()));
    EXPECT_EQ((std::vector<Request>{Allow(host.Pid()), Register(), Count(), Fetch(), StopMonitoring()}), requests);
}

TEST_F(HostTest, FreeLibraryWhileMonitoringReturnsAndMonitoringGoesOnUntilExit)
{
    NamedEvent ready(L"freed"), quit(L"quit");
    Process host(L"free-library " + ready.Name() + L" " + quit.Name());
    ASSERT_TRUE(host.Started());
    ASSERT_TRUE(ready.Wait(10000)) << "FreeLibrary returned";
    Queue({321});
    WaitForRequests(*client, [](const std::vector<Request>& r) { return OfCode(r, IOCTL_DISPATCH_DONE).size() == 1; });
    quit.Set();
    EXPECT_EQ(0u, host.WaitForExit(10000)) << "the library stayed loaded while its worker ran";
    std::vector<Request> requests = Requests(FromPid(client->ReadLog(), host.Pid()));
    EXPECT_EQ((std::vector<Request>{Allow(host.Pid()), Register(), Count(), Fetch(), Allow(321), Done(), Count(),
                                    StopMonitoring()}),
              requests);
}

TEST_F(HostTest, FailedMonitorConstructionRefusesTheLoadWithoutACrash)
{
    Process host(L"no-event");
    ASSERT_TRUE(host.Started());
    EXPECT_EQ(0u, host.WaitForExit(10000));
    EXPECT_TRUE(client->ReadLog().empty());
}
