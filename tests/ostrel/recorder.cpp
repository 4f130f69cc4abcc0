/*
 * Stores what a plain function-pointer callback receives in one process-wide object, whose mutex
 * lets a test thread set the action, wait and read copies meanwhile.
 */
#include "recorder.h"

#include <chrono>

namespace gate_test {

Recorder& Recorder::Instance()
{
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
        // The action is copied under the lock but run after its release, so it may itself call
        // Batches or SetAction without deadlock.
        std::lock_guard<std::mutex> lock(self.m_mutex);
        self.m_batches.push_back(batch);
        action = self.m_action;
    }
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
    // Drops the action too, so SetAction must come after Clear.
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
    // Counts batches since the last Clear, so enough earlier ones return true at once; a time-out
    // gives false.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_batches.size() >= n; });
}

}  // namespace gate_test
