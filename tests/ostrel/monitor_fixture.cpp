#include "monitor_fixture.h"

#include "gate_quiet.h"
#include "ostrel.h"
#include "recorder.h"
#include "standin_control.h"

#include <exception>

namespace gate_test {

// The name the library asks the service manager about: the driver's stop and
// start under it are part of what these tests drive.
const wchar_t kStandInService[] = L"Zanteth";

std::wstring ImagePathFor(uint32_t pid)
{
    return L"C:\\held\\process" + std::to_wstring(pid) + L".exe";
}

std::vector<_PROCESS_INFO> HeldRecords(const std::vector<uint32_t>& pids)
{
    std::vector<_PROCESS_INFO> records;
    for (uint32_t pid : pids) {
        records.push_back(standin::MakeRecord(pid, ImagePathFor(pid)));
    }
    return records;
}

void MonitorTest::SetUp()
{
    ASSERT_EQ(0u, Deinit());
    Recorder::Instance().Clear();
    client.reset(new standin::Client());
    client->Reset();
    // Has to follow Reset, which would end the watch.
    WatchIdle(*client);
}

// Whatever the test left (the driver stopping, stopped or deleted, a handle
// of its own open), the next test finds the stand-in running: one fault
// shows as one failure, not as every later test's failed set-up.
void MonitorTest::TearDown()
{
    Deinit();
    Recorder::Instance().Clear();
    try {
        if (standin::ServiceState(kStandInService) != SERVICE_RUNNING) {
            client.reset();
            if (!standin::ServiceExists(kStandInService)) {
                standin::InstallService(kStandInService, standin::DriverPathBesideProgram());
            }
            standin::WaitForServiceState(kStandInService, SERVICE_STOPPED, STANDIN_UNLOAD_WAIT_MS + 5000);
            standin::StartService(kStandInService);
        }
        if (!client) {
            client.reset(new standin::Client());
        }
        client->Reset();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "cannot bring the stand-in back: " << e.what();
    }
}

void MonitorTest::Queue(const std::vector<uint32_t>& pids)
{
    client->Queue(HeldRecords(pids));
}

}  // namespace gate_test
