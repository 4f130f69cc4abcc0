#include "monitor_fixture.h"

#include "gate_quiet.h"
#include "ostrel.h"
#include "recorder.h"

namespace gate_test {

// The name the library watches: its notices of the driver's stop and start are
// part of what these tests drive.
const wchar_t kStandInService[] = L"Zanteth";

std::wstring ImagePathFor(uint32_t pid) { return L"C:\\held\\process" + std::to_wstring(pid) + L".exe"; }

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
    WatchIdle(*client);
}

void MonitorTest::TearDown()
{
    Deinit();
    Recorder::Instance().Clear();
    if (client) {
        client->Reset();
    }
}

void MonitorTest::Queue(const std::vector<uint32_t>& pids)
{
    client->Queue(HeldRecords(pids));
}

}  // namespace gate_test
