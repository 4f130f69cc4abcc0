#include "service_watch.h"

#include <boost/bind/bind.hpp>

#ifndef ERROR_SERVICE_NOTIFY_CLIENT_LAGGING
#define ERROR_SERVICE_NOTIFY_CLIENT_LAGGING 1294L
#endif

namespace {

const DWORD kServiceMask =
    SERVICE_NOTIFY_STOPPED | SERVICE_NOTIFY_STOP_PENDING | SERVICE_NOTIFY_RUNNING | SERVICE_NOTIFY_DELETE_PENDING;

const DWORD kReadyTimeoutMs = 5000;
// The first notice on a service comes at once when its state is one the
// watch asks for; this long at most is waited for it before the start returns.
const DWORD kFirstNoticeMs = 1000;
// Where the service manager takes no notice of a service's creation (Wine 8
// refuses it), the watch asks for the service this often instead: a question
// of the service manager, never of the driver.
const DWORD kCreationPollMs = 1000;

}  // namespace

// Event(false, false): manual-reset; Event(false, true): auto-reset.
ServiceWatch::ServiceWatch()
    : m_serviceNotify(), m_createdNotify(), m_serviceNoticed(false), m_createdNoticed(false), m_pollCreation(false), m_stopWatch(false, false),
      m_changed(false, true), m_ready(false, false), m_seen(Seen::Unknown), m_notices(0), m_armed(false), m_watching(false)
{
}

ServiceWatch::~ServiceWatch()
{
    try {
        Stop();
    } catch (...) {
        // The join refused (an interruption): let the watch end on its own.
        m_thread->detach();
    }
}

void ServiceWatch::Start(const std::wstring& serviceName)
{
    Stop();
    m_serviceName = serviceName;
    m_seen = Seen::Unknown;
    m_armed = true;
    m_watching = false;
    m_pollCreation = false;
    m_notices = 0;
    m_stopWatch.Reset();
    m_changed.Reset();
    m_ready.Reset();
    try {
        m_thread.reset(new boost::thread(boost::bind(&ServiceWatch::ThreadProc, this)));
    } catch (...) {
        m_thread.reset();
        GiveUp();
        return;
    }
    // The first arm is quick (one call to the service manager); once it is
    // done the monitor knows whether it will be told or must look.
    HANDLE ready[2] = {m_ready.GetHandle(), m_thread->native_handle()};
    ::WaitForMultipleObjects(2, ready, FALSE, kReadyTimeoutMs);
}

void ServiceWatch::Stop()
{
    if (m_thread && m_thread->joinable()) {
        m_stopWatch.Set();
        m_thread->join();
    }
}

void ServiceWatch::Abandon()
{
    if (m_thread && m_thread->joinable()) {
        m_thread->detach();
    }
    static_cast<void>(m_service.release());
    static_cast<void>(m_scm.release());
}

// Waits alertably, and nothing else: each notice runs Noticed here, and the
// watch takes it once the wait has returned, arming the next one.
void ServiceWatch::ThreadProc()
{
    m_scm.reset(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
    if (!m_scm.is_valid() || !(OpenService() ? ArmService() : ArmCreated())) {
        GiveUp();
    }
    // Ready once the first notice is taken and the next one armed: a host
    // that ends right after Init must not find this thread inside the service
    // manager's client (under Wine 8 its thread creation there can deadlock
    // the process's exit).
    bool awaitingFirst = m_watching;
    if (!awaitingFirst) {
        m_ready.Set();
    }
    while (m_armed) {
        const DWORD timeout = awaitingFirst ? kFirstNoticeMs : m_pollCreation ? kCreationPollMs : INFINITE;
        DWORD result = ::WaitForSingleObjectEx(m_stopWatch.GetHandle(), timeout, TRUE);
        if (result == WAIT_OBJECT_0) {
            break;
        }
        if (result == WAIT_TIMEOUT && awaitingFirst) {
            awaitingFirst = false;
            m_ready.Set();
            continue;
        }
        if (result == WAIT_TIMEOUT) {
            if (OpenService()) {
                m_pollCreation = false;
                if (!ArmService()) {
                    GiveUp();
                }
            }
            continue;
        }
        if (result != WAIT_IO_COMPLETION) {
            GiveUp();
            break;
        }
        if (m_serviceNoticed) {
            m_serviceNoticed = false;
            TakeServiceNotice();
        }
        if (m_createdNoticed) {
            m_createdNoticed = false;
            TakeCreatedNotice();
        }
        if (awaitingFirst) {
            awaitingFirst = false;
            m_ready.Set();
        }
    }
    m_ready.Set();
    // Closing the handles cancels what is still armed on them.
    CloseService();
    m_scm.reset();
}

void CALLBACK ServiceWatch::Noticed(PVOID parameter)
{
    SERVICE_NOTIFYW* notify = static_cast<SERVICE_NOTIFYW*>(parameter);
    ServiceWatch* watch = static_cast<ServiceWatch*>(notify->pContext);
    if (notify == &watch->m_serviceNotify) {
        watch->m_serviceNoticed = true;
    } else {
        watch->m_createdNoticed = true;
    }
}

bool ServiceWatch::OpenService()
{
    m_service.reset(::OpenServiceW(m_scm.get(), m_serviceName.c_str(), SERVICE_QUERY_STATUS));
    return m_service.is_valid();
}

// The first notice on a new handle comes at once, with the service's state.
bool ServiceWatch::ArmService()
{
    m_serviceNotify = SERVICE_NOTIFYW();
    m_serviceNotify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    m_serviceNotify.pfnNotifyCallback = &ServiceWatch::Noticed;
    m_serviceNotify.pContext = this;
    DWORD error = ::NotifyServiceStatusChangeW(m_service.get(), kServiceMask, &m_serviceNotify);
    if (error == ERROR_SERVICE_NOTIFY_CLIENT_LAGGING && OpenService()) {
        // The service manager wants a new handle.
        error = ::NotifyServiceStatusChangeW(m_service.get(), kServiceMask, &m_serviceNotify);
    }
    if (error == ERROR_SUCCESS) {
        m_watching = true;
        return true;
    }
    if (error == ERROR_SERVICE_MARKED_FOR_DELETE) {
        Note(Seen::Gone);
        CloseService();
        return ArmCreated();
    }
    return false;
}

// The service is not there (or is being deleted): wait for one to be made.
bool ServiceWatch::ArmCreated()
{
    m_createdNotify = SERVICE_NOTIFYW();
    m_createdNotify.dwVersion = SERVICE_NOTIFY_STATUS_CHANGE;
    m_createdNotify.pfnNotifyCallback = &ServiceWatch::Noticed;
    m_createdNotify.pContext = this;
    if (::NotifyServiceStatusChangeW(m_scm.get(), SERVICE_NOTIFY_CREATED, &m_createdNotify) == ERROR_SUCCESS) {
        return true;
    }
    m_pollCreation = true;
    return true;
}

void ServiceWatch::TakeServiceNotice()
{
    const SERVICE_NOTIFYW& notice = m_serviceNotify;
    if (notice.dwNotificationStatus == ERROR_SERVICE_NOTIFY_CLIENT_LAGGING) {
        // Notices were lost: a new handle's first notice tells the state.
        if (!OpenService() || !ArmService()) {
            GiveUp();
        }
        return;
    }
    if (notice.dwNotificationStatus != ERROR_SUCCESS) {
        GiveUp();
        return;
    }
    if (notice.dwNotificationTriggered & SERVICE_NOTIFY_DELETE_PENDING) {
        // This handle would keep the entry from being deleted.
        Note(Seen::Gone);
        CloseService();
        if (!ArmCreated()) {
            GiveUp();
        }
        return;
    }
    switch (notice.ServiceStatus.dwCurrentState) {
    case SERVICE_RUNNING:
        Note(Seen::Running);
        break;
    case SERVICE_STOP_PENDING:
    case SERVICE_STOPPED:
        Note(Seen::Stopping);
        break;
    default:
        break;
    }
    if (!ArmService()) {
        GiveUp();
    }
}

// Some service was made; perhaps this one.
void ServiceWatch::TakeCreatedNotice()
{
    if (m_createdNotify.pszServiceNames != nullptr) {
        ::LocalFree(m_createdNotify.pszServiceNames);
        m_createdNotify.pszServiceNames = nullptr;
    }
    bool armed = OpenService() ? ArmService() : ArmCreated();
    if (!armed) {
        GiveUp();
    }
}

void ServiceWatch::CloseService()
{
    m_watching = false;
    m_service.reset();
}

void ServiceWatch::Note(Seen seen)
{
    m_seen = seen;
    ++m_notices;
    m_changed.Set();
}

void ServiceWatch::GiveUp()
{
    m_armed = false;
    m_changed.Set();
}
