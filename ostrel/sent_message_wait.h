// A wait that keeps the messages other threads send to this one moving.
#pragma once

#include <windows.h>

namespace utils {

// A window of another thread owned by one of this thread's (the prompt,
// owned by the main window) sends this thread messages as it is made,
// enabled and disabled. A thread that waits for that other thread without
// handling them waits for ever, and so does the other. Only sent messages
// are handled here: posted input stays queued for the thread's own loop.
// Returns what WaitForMultipleObjects would: WAIT_OBJECT_0 + i, WAIT_TIMEOUT
// or WAIT_FAILED. `count` may be 0 (a plain pause of `timeoutMs`).
inline DWORD WaitHandlingSentMessages(DWORD count, const HANDLE* handles, DWORD timeoutMs)
{
    const DWORD start = ::GetTickCount();
    for (;;) {
        DWORD left = INFINITE;
        if (timeoutMs != INFINITE) {
            const DWORD spent = ::GetTickCount() - start;
            left = spent < timeoutMs ? timeoutMs - spent : 0;
        }
        const DWORD result = ::MsgWaitForMultipleObjectsEx(count, handles, left, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
        if (result != WAIT_OBJECT_0 + count) {
            return result;
        }
        // Peeking for sent messages delivers them; nothing is removed.
        MSG msg;
        ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

}  // namespace utils
