// Shared by the monitor tests: the stand-in loaded as a kernel service, a
// recording verdict callback, and readers of the stand-in's request log.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client.h"
#include "gate_protocol.h"
#include "ostrel.h"
#include "unique_any.h"

namespace gate {

extern const wchar_t kStandInService[];

// One request as the stand-in logged it, reduced to what the tests compare.
struct Request {
    uint32_t code;
    uint32_t input;
    bool operator==(const Request& o) const { return code == o.code && input == o.input; }
};
std::ostream& operator<<(std::ostream& os, const Request& r);

std::vector<Request> Requests(const std::vector<standin::LogEntry>& log);
std::vector<Request> Requests(standin::Client& client);
// The entries that one process sent.
std::vector<standin::LogEntry> FromPid(const std::vector<standin::LogEntry>& log, DWORD pid);
std::vector<Request> OfCode(const std::vector<Request>& requests, uint32_t code);

Request Allow(uint32_t pid);
Request Deny(uint32_t pid);
Request Count();
Request Fetch();
Request Done();
Request Register();
Request StopMonitoring();

// Polls the log until `done` holds for it; fails the test after `timeoutMs`.
std::vector<Request> WaitForRequests(standin::Client& client,
                                     const std::function<bool(const std::vector<Request>&)>& done,
                                     DWORD timeoutMs = 5000);
// Has the driver note each count it answers with 0, for WaitUntilQuiet. A
// reset of the stand-in ends the watch.
void WatchIdle(standin::Client& client);
// Waits until the worker went back to sleep: the driver answered a count with
// 0 and holds nothing, and nothing has signalled the worker since.
std::vector<Request> WaitUntilQuiet(standin::Client& client, DWORD timeoutMs = 5000);

// Waits until the event the worker sleeps on is signalled: by the driver, or
// by Deinit, which signals it before it waits for the worker.
bool WaitForWorkerSignal(standin::Client& client, DWORD timeoutMs = 5000);

// What the callback saw of one batch.
struct Batch {
    DWORD threadId;
    std::vector<uint32_t> pids;
    std::vector<std::wstring> paths;
};

// The verdict callback handed to Init. It records every batch and then runs
// the current test's action on the entries.
class Recorder {
public:
    static Recorder& Instance();
    static void __stdcall Callback(_CHECK_LIST_ENTRY** entries, unsigned long count);

    void SetAction(std::function<void(_CHECK_LIST_ENTRY**, unsigned long)> action);
    void Clear();
    std::vector<Batch> Batches();
    bool WaitForBatches(size_t n, DWORD timeoutMs = 5000);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Batch> m_batches;
    std::function<void(_CHECK_LIST_ENTRY**, unsigned long)> m_action;
};

// Every test starts with monitoring ended and a clean stand-in.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void Queue(const std::vector<uint32_t>& pids);

    std::unique_ptr<standin::Client> client;
};

// A manual-reset event for tests.
class TestEvent {
public:
    TestEvent() : m_handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    void Set() { ::SetEvent(m_handle.get()); }
    bool Wait(DWORD ms) { return ::WaitForSingleObject(m_handle.get(), ms) == WAIT_OBJECT_0; }
    HANDLE Get() const { return m_handle.get(); }

private:
    handles::UniqueKernelHandle m_handle;
};

std::wstring ImagePathFor(uint32_t pid);

}  // namespace gate
