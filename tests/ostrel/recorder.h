// A verdict callback for Init that records what each batch showed it.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel.h"

namespace gate_test {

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

}  // namespace gate_test
