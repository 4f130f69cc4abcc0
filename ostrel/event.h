#pragma once

#include <windows.h>

// Owns the monitor's Win32 event.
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
