#pragma once

#include <windows.h>

#include "unique_any.h"

// The owner of one Win32 event, closed with it. The monitor holds four: the
// driver's signal, Deinit's cancel, the worker's end, and each request
// slot's completion. Its two-bool constructor and its four calls are a
// fixed shape, kept on purpose.
class Event {
public:
    // The initial state, and whether a wait resets it (auto-reset).
    Event(bool initialState, bool autoReset);
    ~Event() = default;
    // Never copied nor moved: the handle is never null while the object lives.
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool Wait(DWORD timeoutMs);
    HANDLE GetHandle() const { return m_handle.get(); }

private:
    handles::UniqueKernelHandle m_handle;
};
