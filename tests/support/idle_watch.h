// An event of the caller that the stand-in sets each time it answers a count
// with 0: a client's batch has ended, seen without sending the driver
// anything while the batch runs.
#pragma once

#include <windows.h>

#include "client.h"
#include "fail.h"
#include "unique_any.h"

namespace test_support {

class IdleWatch {
public:
    explicit IdleWatch(standin::Client& client)
        : m_client(client), m_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        if (!m_event) {
            standin::Fail("CreateEventW");
        }
        m_client.WatchIdle(m_event.get());
    }
    ~IdleWatch()
    {
        try {
            m_client.WatchIdle(nullptr);
        } catch (...) {
            // The driver may be gone already; its watch went with it.
        }
    }
    IdleWatch(const IdleWatch&) = delete;
    IdleWatch& operator=(const IdleWatch&) = delete;

    // Manual reset: it stays set until reset here.
    void Reset() { ::ResetEvent(m_event.get()); }
    bool Wait(DWORD timeoutMs) { return ::WaitForSingleObject(m_event.get(), timeoutMs) == WAIT_OBJECT_0; }
    HANDLE get() const { return m_event.get(); }

private:
    standin::Client& m_client;
    handles::UniqueKernelHandle m_event;
};

}  // namespace test_support
