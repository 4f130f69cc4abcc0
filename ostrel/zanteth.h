#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "event.h"
#include "handles.h"
#include "ostrel.h"
#include "service_watch.h"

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

private:
    struct RequestSlot;

    void OpenDevice();
    HANDLE CreateDeviceHandle() const;
    void CloseDevice();
    void ClaimGate();
    // STOP_PENDING, STOPPED or marked for deletion, or held off by Stop.
    bool MustLetGo() const;
    // The stop request, then the device closed; the run keeps its claim.
    void LetGo();
    // No notice of the service can be had: look at the handle instead.
    bool OnFallback() const;
    bool MayReconnect() const;
    bool DeviceHasGone(DWORD stopError) const;
    bool DeviceHasGone() const;
    void RegisterSelf();
    void ThreadProc();
    // What ended the worker's wait.
    enum class Wake { Signal, Check, Notice, Timeout, Failed };
    // The driver's event is waited on only while the device is open: a
    // signal left from before it went would end every wait at once.
    Wake WaitForWake(DWORD ms, bool deviceOpen = true);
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
    void SendControl(DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                     DWORD* bytesReturned, const boost::shared_ptr<void>& outputOwner = boost::shared_ptr<void>());
    // As SendControl, but the failure is the result: 0, or the Win32 error.
    DWORD TrySendControl(DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                         DWORD* bytesReturned, const boost::shared_ptr<void>& outputOwner = boost::shared_ptr<void>());
    DWORD AwaitCompletion(RequestSlot& slot, const boost::shared_ptr<void>& outputOwner);

    bool IsRunning() const;
    bool OnWorker() const;
    void WaitForWorker();

    CheckListCallback m_callback;
    Event m_event;
    handles::UniqueKernelHandle m_hDevice;
    // A machine-wide named object that exists while some process's monitor
    // has the device open; held exactly as long as m_hDevice.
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
    // The OVERLAPPED and event of the one request in flight; made when first
    // needed, and made anew after a request that never completed took it.
    std::unique_ptr<RequestSlot> m_slot;
    // A request of the worker missed its time after Deinit: it sends nothing more.
    std::atomic<bool> m_workerStalled;
    // A request of the worker never completed, even once cancelled.
    std::atomic<bool> m_workerAbandonedRequest;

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

    // The driver's service, watched for its stop, start and deletion.
    ServiceWatch m_watch;
    // Set by HoldOffDevice and LetDeviceBack; wakes the worker to look again.
    Event m_poke;
    // Set by the worker each time it finds its device closed after a poke.
    Event m_letGone;
    std::atomic<bool> m_holdOff;
    // The watch's count of notices when the device was last opened.
    std::atomic<unsigned> m_noticesAtOpen;
};
