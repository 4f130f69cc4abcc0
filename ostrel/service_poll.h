// The monitor's question to the service manager about the driver's state,
// asked at a fixed pace on a thread of the poll's own while a run is on.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "event.h"

// Windows sends no service notices for a driver, and the worker cannot ask
// for itself while a prompt's modal loop runs on it (for minutes): so this
// thread asks. Every question opens the service manager and the service and
// closes both again, so no handle of this process keeps a deleted entry.
class ServicePoll {
public:
    // What one answer said of the service.
    enum class Seen : std::uint32_t {
        Unknown,  // no answer: the service manager or the query failed
        Running,
        Stopping,  // STOP_PENDING or STOPPED: the driver waits for its handles to close
        Gone,      // not installed (once this run has seen it installed), or marked for deletion
    };
    // The latest answer and the number of the question it answers. Questions
    // are numbered as they begin, from 1; 0 is no answer yet.
    struct Answer {
        Seen seen;
        std::uint32_t question;
    };

    ServicePoll();
    ~ServicePoll();
    ServicePoll(const ServicePoll&) = delete;
    ServicePoll& operator=(const ServicePoll&) = delete;

    // Asks once on the calling thread, then every kPollMs on the poll's own
    // thread. Without a thread the first answer stays the last.
    void Start(const std::wstring& serviceName);
    // Ends the thread; at once, or after a question under way.
    void Stop();
    // The process is ending and its thread was ended wherever it was.
    void Abandon();

    // Set (auto-reset) when an answer says something new, and after every
    // answer while one is wanted.
    HANDLE Changed() const { return m_changed.GetHandle(); }
    Answer Latest() const { return Unpack(m_latest); }
    // The questions begun so far: an answer to a later one was asked after
    // this moment.
    std::uint32_t Asked() const { return m_asked; }
    // Until the next Changed: signal every answer, not only a new one.
    void WantNextAnswer() { m_wanted = true; }

private:
    // One question: what the service manager says of `serviceName` now;
    // `notInstalled` tells a Gone that is no entry of that name at all.
    static Seen Ask(const std::wstring& serviceName, bool& notInstalled);
    static std::uint32_t Pack(Seen seen, std::uint32_t question)
    {
        return (question << 2) | static_cast<std::uint32_t>(seen);
    }
    static Answer Unpack(std::uint32_t packed) { return {static_cast<Seen>(packed & 3u), packed >> 2}; }
    void AskAndNote();
    void ThreadProc();

    std::wstring m_serviceName;
    Event m_stopPoll;  // manual-reset: Stop
    Event m_changed;   // auto-reset
    Event m_started;   // manual-reset: the thread runs
    std::atomic<std::uint32_t> m_asked;
    std::atomic<std::uint32_t> m_latest;  // Pack(seen, question)
    std::atomic<bool> m_wanted;
    // An answer of this run found the service installed. Until then a
    // service of that name not installed says nothing: the driver may have
    // been loaded under another name (a service of its own).
    bool m_seenInstalled;
    boost::shared_ptr<boost::thread> m_thread;
};
