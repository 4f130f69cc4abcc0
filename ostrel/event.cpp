#include "event.h"

#include "errors.h"

Event::Event(bool initialState, bool autoReset)
    : m_handle(::CreateEventW(nullptr, autoReset ? FALSE : TRUE, initialState ? TRUE : FALSE, nullptr))
{
    if (m_handle == nullptr) {
        throw utils::SystemError("Unable to create event");
    }
}

Event::~Event() { ::CloseHandle(m_handle); }

void Event::Set() { ::SetEvent(m_handle); }

void Event::Reset() { ::ResetEvent(m_handle); }

bool Event::Wait(DWORD timeoutMs) { return ::WaitForSingleObject(m_handle, timeoutMs) == WAIT_OBJECT_0; }
