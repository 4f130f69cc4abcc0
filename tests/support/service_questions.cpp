#include "service_questions.h"

#include <atomic>

namespace test_support {

namespace {

enum class Mode { Truly, State, FailQuery, RefuseOpen };

std::atomic<Mode> g_mode{Mode::Truly};
std::atomic<DWORD> g_value{0};
std::atomic<unsigned> g_asked{0};
std::atomic<unsigned> g_overlapping{0};
std::atomic<int> g_open{0};
std::atomic<SC_HANDLE> g_lastOpened{nullptr};
std::atomic<bool> g_holdNext{false};
HANDLE g_held = nullptr;     // manual-reset: a question is held
HANDLE g_release = nullptr;  // manual-reset
decltype(&::OpenServiceW) g_realOpen = nullptr;
decltype(&::QueryServiceStatus) g_realQuery = nullptr;
decltype(&::CloseServiceHandle) g_realClose = nullptr;

SC_HANDLE WINAPI FakeOpen(SC_HANDLE scm, LPCWSTR name, DWORD access)
{
    ++g_asked;
    if (g_open.load() > 0)
        ++g_overlapping;
    if (g_mode == Mode::RefuseOpen) {
        ::SetLastError(g_value);
        return nullptr;
    }
    SC_HANDLE service = g_realOpen(scm, name, access);
    if (service) {
        ++g_open;
        g_lastOpened = service;
    }
    return service;
}

BOOL WINAPI FakeQuery(SC_HANDLE service, LPSERVICE_STATUS status)
{
    const Mode mode = g_mode;
    if (mode == Mode::FailQuery) {
        ::SetLastError(g_value);
        return FALSE;
    }
    const BOOL result = g_realQuery(service, status);
    const DWORD error = ::GetLastError();
    if (result && mode == Mode::State)
        status->dwCurrentState = g_value;
    if (g_holdNext.exchange(false)) {
        ::SetEvent(g_held);
        ::WaitForSingleObject(g_release, 30000);
    }
    ::SetLastError(error);
    return result;
}

// Only the services' handles count; the service manager's are closed here too.
BOOL WINAPI FakeClose(SC_HANDLE handle)
{
    if (handle != nullptr && handle == g_lastOpened.load()) {
        g_lastOpened = nullptr;
        --g_open;
    }
    return g_realClose(handle);
}

}  // namespace

ServiceQuestions::ServiceQuestions(HMODULE module)
    : m_open(module, "advapi32.dll", "OpenServiceW", reinterpret_cast<const void*>(&FakeOpen)),
      m_query(module, "advapi32.dll", "QueryServiceStatus", reinterpret_cast<const void*>(&FakeQuery)),
      m_close(module, "advapi32.dll", "CloseServiceHandle", reinterpret_cast<const void*>(&FakeClose))
{
    g_realOpen = m_open.Original<decltype(&::OpenServiceW)>();
    g_realQuery = m_query.Original<decltype(&::QueryServiceStatus)>();
    g_realClose = m_close.Original<decltype(&::CloseServiceHandle)>();
    // Made once, for the process: a question held when an instance goes
    // may still wait on them.
    if (!g_held)
        g_held = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_release)
        g_release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A handle opened under an earlier instance may have closed after its
    // patch had gone, uncounted.
    g_open = 0;
    g_lastOpened = nullptr;
    AnswerTruly();
    Reset();
}

ServiceQuestions::~ServiceQuestions()
{
    AnswerTruly();
    Release();
}

void ServiceQuestions::Reset()
{
    g_asked = 0;
    g_overlapping = 0;
}

unsigned ServiceQuestions::Asked()
{
    return g_asked;
}
unsigned ServiceQuestions::OpenedWhileOneWasOpen()
{
    return g_overlapping;
}

void ServiceQuestions::AnswerTruly()
{
    g_mode = Mode::Truly;
}

void ServiceQuestions::AnswerState(DWORD state)
{
    g_value = state;
    g_mode = Mode::State;
}

void ServiceQuestions::FailQuery(DWORD error)
{
    g_value = error;
    g_mode = Mode::FailQuery;
}

void ServiceQuestions::RefuseOpen(DWORD error)
{
    g_value = error;
    g_mode = Mode::RefuseOpen;
}

void ServiceQuestions::HoldNext()
{
    ::ResetEvent(g_held);
    ::ResetEvent(g_release);
    g_holdNext = true;
}

bool ServiceQuestions::WaitHeld(DWORD timeoutMs)
{
    return ::WaitForSingleObject(g_held, timeoutMs) == WAIT_OBJECT_0;
}

void ServiceQuestions::Release()
{
    g_holdNext = false;
    ::SetEvent(g_release);
}

}  // namespace test_support
