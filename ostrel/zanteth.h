#pragma once

#include <windows.h>

#include <atomic>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "event.h"
#include "handles.h"
#include "ostrel.h"

// Full path of the host process's executable.
std::wstring GetExecutablePath();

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

private:
    void OpenDevice();
    void CloseDevice();
    void ClaimGate();
    bool DeviceHasGone(DWORD stopError) const;
    void RegisterSelf();
    void ThreadProc();
    enum class Pass {
        Idle,        // the driver holds nothing
        Batch,       // a batch was answered; more may be held
        EmptyBatch,  // records were counted but none delivered
    };
    // One batch.
    Pass DispatchProcesses();
    DWORD AllowProcess(const _PROCESS_INFO* info);
    DWORD DenyProcess(const _PROCESS_INFO* info);
    DWORD SendVerdict(DWORD code, const _PROCESS_INFO* info);
    void SendControl(DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                     DWORD* bytesReturned);
    // As SendControl, but the failure is the result: 0, or the Win32 error.
    DWORD TrySendControl(DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                         DWORD* bytesReturned);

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
    boost::shared_ptr<boost::thread> m_thread;
    std::atomic<bool> m_stop;
    // Keeps the library loaded while a worker runs, so that a host's
    // FreeLibrary cannot unmap the code the worker is executing.
    handles::UniqueModule m_pin;
};
