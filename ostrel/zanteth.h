#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "event.h"
#include "handles.h"
#include "ostrel.h"
#include "request_channel.h"
#include "service_poll.h"

// The gate monitor: owns the device, the event the driver signals, and the
// worker that turns each signal into one batch of verdicts.
class Zanteth {
public:
    explicit Zanteth(std::wstring deviceName);
    virtual ~Zanteth();
    Zanteth(const Zanteth&) = delete;
    Zanteth& operator=(const Zanteth&) = delete;

    DWORD Init(CheckListCallback callback);
    DWORD Deinit();

    // Before this process stops the driver: the monitor sends the stop
    // request and closes its device, which would keep the driver loaded, and
    // opens it again only after LetDeviceBack. Waits for that until
    // `deadline` (GetTickCount) at most: a worker in a batch lets go as soon
    // as the batch ends, and the stop is waited for after it anyway.
    void HoldOffDevice(DWORD deadline);
    void LetDeviceBack();
    // After this process started the driver: a run whose device is away
    // opens it again at once, without waiting for the next answer.
    void DriverStarted();

private:
    void OpenDevice();
    HANDLE CreateDeviceHandle() const;
    void CloseDevice();
    void ClaimGate();
    // Held off by Stop, or an answer asked after the open says STOP_PENDING,
    // STOPPED, not installed or marked for deletion.
    bool MustLetGo() const;
    // An answer asked after the device was let go says RUNNING, and no open
    // has been tried on it yet; or this process has just started the driver.
    bool MayReconnect() const;
    // The stop request, then the device closed; the run keeps its claim.
    void LetGo();
    bool DeviceHasGone(DWORD stopError) const;
    bool DeviceHasGone() const;
    void RegisterSelf();

    // The worker: a loop over its states, one function each, each returning
    // the next state.
    enum class WorkerState {
        Connected,  // the device open and the event registered: batches
        Away,       // the device closed (the driver stopping, stopped or gone); the run keeps its claim
        Ended,      // Deinit
    };
    void ThreadProc();
    WorkerState RunConnected();
    WorkerState RunAway();
    // What ended the worker's wait: the driver's event, Init's question, a
    // new answer of the poll or a poke (look at the state again), a failure.
    enum class Wake { Signal, Check, LookAgain, Failed };
    // The driver's event is waited on only while the device is open: a
    // signal left from before it went would end every wait at once.
    Wake WaitForWake(bool deviceOpen);
    // On the worker, after the device went away: opens it again and
    // registers. 0, or the error that stopped it (the device stays closed).
    DWORD Reconnect();
    // Init on a running run: has the worker make sure that it is registered.
    DWORD CheckRun();
    void AnswerCheck(DWORD error);
    // What one pass of the worker came to.
    enum class BatchOutcome {
        Idle,         // the driver holds nothing
        Answered,     // a batch got its verdicts; more may be held
        Undelivered,  // records were counted but none delivered
        Failed,       // a request or the batch failed
    };
    BatchOutcome DispatchProcesses();
    BatchOutcome RunBatch() noexcept;
    // Waits `ms` or until Deinit; false when monitoring is to end.
    bool Pause(DWORD ms);
    DWORD AllowProcess(const _PROCESS_INFO* info);
    DWORD DenyProcess(const _PROCESS_INFO* info);
    DWORD SendVerdict(DWORD code, const _PROCESS_INFO* info);
    // One request, returned from only once the driver has completed it.
    // An output larger than 4 bytes must be kept alive by `outputOwner`.
    void SendControl(DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize, DWORD* bytesReturned,
                     const boost::shared_ptr<void>& outputOwner = boost::shared_ptr<void>());
    // As SendControl, but the failure is the result: 0, or the Win32 error.
    DWORD TrySendControl(DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize, DWORD* bytesReturned,
                         const boost::shared_ptr<void>& outputOwner = boost::shared_ptr<void>());

    bool IsRunning() const;
    bool OnWorker() const;
    void WaitForWorker();

    CheckListCallback m_callback;
    Event m_event;
    handles::UniqueKernelHandle m_hDevice;
    // A machine-wide named object that exists while some process's monitor
    // has the device open, and for the rest of its run while the device is
    // away: the run still holds the gate.
    handles::UniqueKernelHandle m_claim;
    std::wstring m_deviceName;
    // A Boost.Thread worker on purpose (a fixed choice, not std::thread).
    boost::shared_ptr<boost::thread> m_thread;
    std::atomic<bool> m_stop;
    // Keeps the library loaded while a worker runs, so that a host's
    // FreeLibrary cannot unmap the code the worker is executing.
    handles::UniqueModule m_pin;

    // Set by Deinit: ends the worker's pause and its wait for a pended request.
    Event m_cancel;
    // Set by the worker as the first thing it does.
    Event m_workerStarted;
    // Set by the worker as the last thing it does.
    Event m_workerDone;
    std::atomic<DWORD> m_workerThreadId;

    // Init on a running run asks the worker (m_check) whether it is
    // registered with a live device; the worker answers the latest question
    // with m_checkError and m_checkAnswered.
    Event m_check;
    Event m_checkAnswered;
    std::atomic<unsigned> m_checksAsked;
    std::atomic<unsigned> m_checksAnswered;
    std::atomic<DWORD> m_checkError;
    // The worker is in a batch whose count the device has answered.
    std::atomic<bool> m_inBatch;

    // The driver's service, asked for its state while a run is on.
    ServicePoll m_poll;
    // Set by HoldOffDevice, LetDeviceBack and DriverStarted; wakes the worker to look again.
    Event m_poke;
    // Set by the worker each time it finds its device closed after a poke.
    Event m_letGone;
    std::atomic<bool> m_holdOff;
    // This process started the driver: the worker opens the device at once.
    std::atomic<bool> m_reopenNow;
    // The poll's questions begun when the device was last opened, and when it
    // was last let go: only an answer to a later question tells of a change.
    std::atomic<std::uint32_t> m_askedAtOpen;
    std::atomic<std::uint32_t> m_askedAtLetGo;
    // The question whose RUNNING answer the worker last tried an open on.
    std::uint32_t m_triedAnswer;
    // The worker's own: the driver may hold more (ask without waiting for a
    // signal), and the pause after the next failure.
    bool m_askAgain;
    DWORD m_backoffMs;

    // Every request goes through it; built last, from the waits above.
    RequestChannel m_channel;
};
