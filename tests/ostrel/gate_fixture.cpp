#include "gate_fixture.h"

#include <chrono>
#include <ostream>

namespace gate {

const wchar_t kStandInService[] = L"KorvelStandIn";

std::ostream& operator<<(std::ostream& os, const Request& r)
{
    // std::hex stays set on the stream, so std::dec must come before the input, or pid 141 would
    // print as 8d.
    return os << "{0x" << std::hex << r.code << std::dec << ", " << r.input << "}";
}

// Keeps the log's order and drops each entry's status, so a refused request looks like an answered
// one.
std::vector<Request> Requests(const std::vector<standin::LogEntry>& log)
{
    std::vector<Request> out;
    for (const standin::LogEntry& e : log) {
        // The registration carries a handle value that the test cannot know.
        out.push_back({e.code, e.code == IOCTL_REGISTER_EVENT ? ~0u : e.input});
    }
    return out;
}

std::vector<Request> Requests(standin::Client& client) { return Requests(client.ReadLog()); }

// Filter by process before calling Requests, which copies only the code and the input.
std::vector<standin::LogEntry> FromPid(const std::vector<standin::LogEntry>& log, DWORD pid)
{
    std::vector<standin::LogEntry> out;
    for (const standin::LogEntry& e : log) {
        if (e.clientPid == pid) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<Request> OfCode(const std::vector<Request>& requests, uint32_t code)
{
    std::vector<Request> out;
    for (const Request& r : requests) {
        if (r.code == code) {
            out.push_back(r);
        }
    }
    return out;
}

Request Allow(uint32_t pid) { return {IOCTL_ALLOW_PROCESS, pid}; }
Request Deny(uint32_t pid) { return {IOCTL_DENY_PROCESS, pid}; }
Request Count() { return {IOCTL_GET_DISPATCH_COUNT, 0}; }
Request Fetch() { return {IOCTL_GET_GRAY_LIST, 0}; }
Request Done() { return {IOCTL_DISPATCH_DONE, 0}; }
Request StopMonitoring() { return {IOCTL_STOP_MONITORING, 0}; }
Request Register()
{
    // The input is the event's handle value, which the test cannot know.
    return {IOCTL_REGISTER_EVENT, ~0u};
}

// Rereads the whole log on each pass and tests it before the time limit, so done runs at least
// once. A timeout adds a non-fatal failure and returns what was logged, so callers must check the
// size before indexing.
std::vector<Request> WaitForRequests(standin::Client& client,
                                     const std::function<bool(const std::vector<Request>&)>& done,
                                     DWORD timeoutMs)
{
    DWORD start = ::GetTickCount();
    std::vector<Request> requests;
    for (;;) {
        requests = Requests(client);
        if (done(requests)) {
            return requests;
        }
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 is
        // 32 ms.
        if (::GetTickCount() - start > timeoutMs) {
            ADD_FAILURE() << "the expected requests did not arrive; " << requests.size() << " logged";
            return requests;
        }
        ::Sleep(10);
    }
}

namespace {

// Set by the driver at each count it answers with 0; auto-reset, so each
// wait takes one answer.
HANDLE IdleEvent()
{
    static handles::UniqueKernelHandle idle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    return idle.get();
}

}  // namespace

void WatchIdle(standin::Client& client)
{
    ::ResetEvent(IdleEvent());
    // Handed over after the reset, so that an answer arriving from now on is not wiped.
    client.WatchIdle(IdleEvent());
}

// After a count answered 0 the worker waits for its event and nothing else.
// So once the driver has answered 0, holds nothing and has not signalled
// since, no request can follow until someone queues or signals.
std::vector<Request> WaitUntilQuiet(standin::Client& client, DWORD timeoutMs)
{
    const DWORD start = ::GetTickCount();
    std::vector<Request> requests;
    for (;;) {
        // Read once for both uses below. With a limit of 5000, a second reading of 5001 would make
        // the remainder 0xFFFFFFFF, which is INFINITE.
        const DWORD waited = ::GetTickCount() - start;
        if (waited > timeoutMs || ::WaitForSingleObject(IdleEvent(), timeoutMs - waited) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the worker did not go back to sleep; " << Requests(client).size() << " requests logged";
            return Requests(client);
        }
        // The signal may stem from an answer given before the latest records were queued, so the
        // state and the log must confirm it. If they do not, the loop waits for the next answer.
        standin::State state = client.GetState();
        requests = Requests(client);
        if (state.queued == 0 && !state.eventSignalled && !requests.empty() &&
            requests.back().code == IOCTL_GET_DISPATCH_COUNT) {
            // The worker sleeps: an answer of 0 still noted belongs to this wait.
            ::ResetEvent(IdleEvent());
            return requests;
        }
    }
}

// Returns false on timeout without adding a failure; that is left to the caller.
bool WaitForWorkerSignal(standin::Client& client, DWORD timeoutMs)
{
    const DWORD start = ::GetTickCount();
    while (!client.GetState().eventSignalled) {
        if (::GetTickCount() - start > timeoutMs) {
            return false;
        }
        ::Sleep(1);
    }
    return true;
}

Recorder& Recorder::Instance()
{
    // One shared object, because the callback is a plain function that receives no context
    // pointer.
    static Recorder recorder;
    return recorder;
}

void __stdcall Recorder::Callback(_CHECK_LIST_ENTRY** entries, unsigned long count)
{
    Recorder& self = Instance();
    Batch batch;
    batch.threadId = ::GetCurrentThreadId();
    for (unsigned long i = 0; i < count; ++i) {
        batch.pids.push_back(entries[i]->ProcessInfo->ProcessId);
        batch.paths.push_back(entries[i]->ProcessInfo->ImagePath);
    }
    std::function<void(_CHECK_LIST_ENTRY**, unsigned long)> action;
    {
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_batches.push_back(batch);
        // Copied under the lock but called outside it, so an action may itself use Batches or
        // Clear, which take the same mutex.
        action = self.m_action;
    }
    // Waiters wake before the action runs, so WaitForBatches can return while the action is still
    // busy.
    self.m_changed.notify_all();
    if (action) {
        action(entries, count);  // may throw: the library must catch it
    }
}

void Recorder::SetAction(std::function<void(_CHECK_LIST_ENTRY**, unsigned long)> action)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_action = std::move(action);
}

void Recorder::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_batches.clear();
    // The action goes too, so a test that clears midway must set it again.
    m_action = nullptr;
}

std::vector<Batch> Recorder::Batches()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_batches;
}

bool Recorder::WaitForBatches(size_t n, DWORD timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate also counts batches that came before the wait, and on timeout its last value
    // is the result.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_batches.size() >= n; });
}

std::wstring ImagePathFor(uint32_t pid) { return L"C:\\held\\process" + std::to_wstring(pid) + L".exe"; }

void MonitorTest::SetUp()
{
    // Ends a run left by an earlier test before the recorder and driver are cleared. If this
    // fails, SetUp stops with client still null, hence the check in TearDown.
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
    std::vector<_PROCESS_INFO> records;
    for (uint32_t pid : pids) {
        records.push_back(standin::MakeRecord(pid, ImagePathFor(pid)));
    }
    // All records go in one call, in the order of pids.
    client->Queue(records);
}

}  // namespace gate
