#pragma once

#include <windows.h>

// The owner of one Win32 event, closed with it. The monitor holds four: the
// driver's signal, Deinit's cancel, the worker's end, and each request
// slot's completion.
class Event {
public:
    Event(bool initialState, bool autoReset);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    bool Wait(DWORD timeoutMs);
    HANDLE GetHandle() const { return m_handle; }

private:
    HANDLE m_handle;
};
