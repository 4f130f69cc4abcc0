// The monitor's requests to the driver's device, each one overlapped and
// waited for until the driver has completed it.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>

#include <boost/shared_ptr.hpp>

class RequestChannel {
public:
    // What ends the worker's wait for a request the driver has pended,
    // besides its completion: Deinit (`cancelled`), and a wake (`wakes`)
    // after which `mustLetGo` says that the driver is stopping.
    struct WorkerSide {
        const std::atomic<DWORD>* threadId;
        HANDLE cancelled;
        HANDLE wakes[2];
        std::function<bool()> mustLetGo;
    };

    explicit RequestChannel(WorkerSide worker);
    ~RequestChannel();
    RequestChannel(const RequestChannel&) = delete;
    RequestChannel& operator=(const RequestChannel&) = delete;

    // One request on `device`: 0, or the Win32 error. An output larger than
    // 4 bytes must be kept alive by `outputOwner`.
    DWORD Send(HANDLE device, DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
               DWORD* bytesReturned, const boost::shared_ptr<void>& outputOwner);

    // A new run's worker may send again.
    void NewRun();
    // A request of the worker never completed, even once cancelled.
    bool WorkerAbandonedRequest() const { return m_workerAbandonedRequest; }
    // The process is ending: a request the driver may still complete keeps its slot.
    void LeaveToProcessEnd();

private:
    struct RequestSlot;
    DWORD AwaitCompletion(HANDLE device, RequestSlot& slot, const boost::shared_ptr<void>& outputOwner);
    bool OnWorker() const;

    WorkerSide m_worker;
    // The OVERLAPPED and event of the one request in flight; made when first
    // needed, and made anew after a request that never completed took it.
    std::unique_ptr<RequestSlot> m_slot;
    // A request of the worker missed its time after Deinit: it sends nothing more.
    std::atomic<bool> m_workerStalled;
    std::atomic<bool> m_workerAbandonedRequest;
};
