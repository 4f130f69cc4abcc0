// The monitor's watch on the driver's service: the service manager's notices
// of its state, taken on a thread of the watch's own.
#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "event.h"
#include "unique_any.h"

// A notice is an APC, run only while its thread waits alertably. The worker
// cannot take it: an open prompt runs its modal loop there, which never does,
// so a notice could wait for the whole countdown.
class ServiceWatch {
public:
    // What the notices last said of the service.
    enum class Seen {
        Unknown,   // no notice yet
        Running,
        Stopping,  // STOP_PENDING or STOPPED: the driver waits for its handles to close
        Gone,      // marked for deletion, or deleted: it will not run again as it was
    };

    ServiceWatch();
    ~ServiceWatch();
    ServiceWatch(const ServiceWatch&) = delete;
    ServiceWatch& operator=(const ServiceWatch&) = delete;

    // Starts watching `serviceName`; the first notice comes at once with its
    // state. Without a thread for it, the watch is not armed.
    void Start(const std::wstring& serviceName);
    // Ends the watch and its thread; at once.
    void Stop();
    // The process is ending: its thread was ended wherever it was, perhaps
    // inside the service manager's client with a lock of it held, which a
    // close would then wait for forever. The handles are left to the
    // process's end, which closes them.
    void Abandon();

    // Set (auto-reset) after each notice, and when the watch gives up.
    HANDLE Changed() const { return m_changed.GetHandle(); }
    Seen State() const { return m_seen; }
    // Counts the notices taken, so that a reader can tell a new one.
    unsigned Notices() const { return m_notices; }
    // False once no notice can be armed: the monitor must then look for
    // itself whether its device went away.
    bool Armed() const { return m_armed; }
    // A notice is armed on the service itself, not only on its creation.
    bool WatchesService() const { return m_armed && m_watching; }

private:
    void ThreadProc();
    bool OpenService();
    bool ArmService();
    // Never fails: where no notice can be armed, the watch asks now and then.
    bool ArmCreated();
    void TakeServiceNotice();
    void TakeCreatedNotice();
    void CloseService();
    void Note(Seen seen);
    void GiveUp();
    static void CALLBACK Noticed(PVOID parameter);

    std::wstring m_serviceName;
    handles::UniqueService m_scm;
    handles::UniqueService m_service;
    // The buffers the service manager writes each notice into. They stay
    // valid as long as this object: a notice may be written after the
    // thread that asked for it has ended.
    SERVICE_NOTIFYW m_serviceNotify;
    SERVICE_NOTIFYW m_createdNotify;
    bool m_serviceNoticed;  // the watch's thread alone reads and writes these two
    bool m_createdNoticed;
    bool m_pollCreation;  // no notice of the creation could be armed

    Event m_stopWatch;  // manual-reset: Stop
    Event m_changed;    // auto-reset
    Event m_ready;      // manual-reset: the first arm is done
    std::atomic<Seen> m_seen;
    std::atomic<unsigned> m_notices;
    std::atomic<bool> m_armed;
    std::atomic<bool> m_watching;
    boost::shared_ptr<boost::thread> m_thread;
};
