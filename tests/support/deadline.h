// Waiting for a condition with a time limit: the one deadline loop of the
// test programs and the tools beside them. Test code reports through
// WaitUntil (wait.h); this layer needs no test framework.
#pragma once

#include <windows.h>

namespace test_support {

// A time limit that starts when it is made. GetTickCount wraps after 49
// days; the unsigned difference is right across the wrap.
class Deadline {
public:
    explicit Deadline(DWORD ms) : m_start(::GetTickCount()), m_ms(ms) {}
    DWORD Elapsed() const { return ::GetTickCount() - m_start; }
    bool Passed() const { return Elapsed() > m_ms; }
    DWORD Left() const { return Passed() ? 0 : m_ms - Elapsed(); }

private:
    DWORD m_start;
    DWORD m_ms;
};

// Polls `done` every `pollMs` until it holds (true) or `timeoutMs` pass
// (false). `done` is asked once more at the deadline, so a slow last poll
// does not turn a met condition into a time-out.
template <typename Done>
bool PollUntil(Done&& done, DWORD timeoutMs, DWORD pollMs = 20)
{
    const Deadline deadline(timeoutMs);
    while (!done()) {
        if (deadline.Passed())
            return done();
        ::Sleep(pollMs);
    }
    return true;
}

}  // namespace test_support
