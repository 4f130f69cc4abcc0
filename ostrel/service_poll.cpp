#include "service_poll.h"

#include <boost/bind/bind.hpp>

#include "unique_any.h"

namespace {

// The pace of the questions while a run is on. A stop through the service
// manager leaves the driver STOP_PENDING until the monitor's handle closes,
// so this is also how long such a stop may wait for the monitor; each
// question costs the service manager one look at the kernel's state, and
// the driver gets no request.
const DWORD kPollMs = 500;
// How long Start waits for its thread to run.
const DWORD kStartMs = 5000;

}  // namespace

// Event(false, false): manual-reset; Event(false, true): auto-reset.
ServicePoll::ServicePoll()
    : m_stopPoll(false, false), m_changed(false, true), m_started(false, false), m_asked(0), m_latest(0),
      m_wanted(false), m_seenInstalled(false)
{
}

ServicePoll::~ServicePoll()
{
    try {
        Stop();
    } catch (...) {
        // The join refused (an interruption): let the thread end on its own.
        m_thread->detach();
    }
}

ServicePoll::Seen ServicePoll::Ask(const std::wstring& serviceName, bool& notInstalled)
{
    notInstalled = false;
    handles::UniqueService scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm.is_valid()) {
        return Seen::Unknown;
    }
    handles::UniqueService service(::OpenServiceW(scm.get(), serviceName.c_str(), SERVICE_QUERY_STATUS));
    if (!service.is_valid()) {
        const DWORD error = ::GetLastError();
        notInstalled = error == ERROR_SERVICE_DOES_NOT_EXIST;
        return notInstalled || error == ERROR_SERVICE_MARKED_FOR_DELETE ? Seen::Gone : Seen::Unknown;
    }
    SERVICE_STATUS status = {};
    if (!::QueryServiceStatus(service.get(), &status)) {
        return ::GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE ? Seen::Gone : Seen::Unknown;
    }
    switch (status.dwCurrentState) {
    case SERVICE_RUNNING:
        return Seen::Running;
    case SERVICE_STOP_PENDING:
    case SERVICE_STOPPED:
        return Seen::Stopping;
    default:
        return Seen::Unknown;  // START_PENDING and the paused states: the next answer tells
    }
}

void ServicePoll::AskAndNote()
{
    const std::uint32_t question = ++m_asked;
    bool notInstalled = false;
    Seen seen = Ask(m_serviceName, notInstalled);
    if (notInstalled && !m_seenInstalled) {
        seen = Seen::Unknown;
    } else if (seen != Seen::Unknown) {
        m_seenInstalled = true;
    }
    const Seen before = Latest().seen;
    m_latest = Pack(seen, question);
    const bool wanted = m_wanted.exchange(false);
    if (seen != before || wanted) {
        m_changed.Set();
    }
}

void ServicePoll::Start(const std::wstring& serviceName)
{
    Stop();
    m_serviceName = serviceName;
    m_stopPoll.Reset();
    m_changed.Reset();
    m_started.Reset();
    m_wanted = false;
    m_seenInstalled = false;
    m_asked = 0;
    m_latest = 0;
    // The first question here: the process's first call to the service
    // manager sets up its client, which a host that ends at once must not
    // find half done on a thread of its own.
    AskAndNote();
    try {
        m_thread.reset(new boost::thread(boost::bind(&ServicePoll::ThreadProc, this)));
    } catch (...) {
        m_thread.reset();
        return;
    }
    // As the worker's: a host that ends at once must find the thread running,
    // not still being made.
    HANDLE started[2] = {m_started.GetHandle(), m_thread->native_handle()};
    ::WaitForMultipleObjects(2, started, FALSE, kStartMs);
}

void ServicePoll::Stop()
{
    if (m_thread && m_thread->joinable()) {
        m_stopPoll.Set();
        m_thread->join();
    }
}

void ServicePoll::Abandon()
{
    if (m_thread && m_thread->joinable()) {
        m_thread->detach();
    }
}

void ServicePoll::ThreadProc()
{
    m_started.Set();
    while (::WaitForSingleObject(m_stopPoll.GetHandle(), kPollMs) == WAIT_TIMEOUT) {
        AskAndNote();
    }
}
