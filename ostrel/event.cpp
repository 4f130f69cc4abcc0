#include "event.h"

#include "errors.h"

Event::Event(bool initialState, bool autoReset)
    : m_handle(::CreateEventW(nullptr, autoReset ? FALSE : TRUE, initialState ? TRUE : FALSE, nullptr))
{
    if (!m_handle) {
        utils::ThrowLastError("Unable to create event");
    }
}

void Event::Set()
{
    ::SetEvent(m_handle.get());
}

void Event::Reset()
{
    ::ResetEvent(m_handle.get());
}

bool Event::Wait(DWORD timeoutMs)
{
    return ::WaitForSingleObject(m_handle.get(), timeoutMs) == WAIT_OBJECT_0;
}
