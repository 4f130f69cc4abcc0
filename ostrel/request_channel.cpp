#include "request_channel.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "event.h"

namespace {

// A request that the driver has pended. The worker's wait has no time-out:
// only Deinit ends it, and then the request still gets kStopGraceMs to
// complete (a batch under way is finished first). Init's and Deinit's own
// requests have nobody to end their wait and get kCallerTimeoutMs. A request
// out of time is cancelled and gets kCancelGraceMs to answer that.
const DWORD kStopGraceMs = 2000;
const DWORD kCallerTimeoutMs = 5000;
const DWORD kCancelGraceMs = 2000;

}  // namespace

// The device is opened with FILE_FLAG_OVERLAPPED, as the driver's contract
// has it. On such a handle DeviceIoControl returns as soon as the driver pends
// a request, and the driver completes it later into the buffers it was given.
// So each request carries an OVERLAPPED with an event of its own, and its
// output buffer and the OVERLAPPED stay valid until it has completed: the
// caller waits for that. A request that never completes keeps its slot, event
// and buffer for ever (they are leaked on purpose), so that a late completion
// writes only into memory kept for it and signals an event nobody else has.
struct RequestChannel::RequestSlot {
    RequestSlot() : done(false, false), overlapped(), smallOutput(0) {}
    Event done;  // manual-reset, not signalled; the request resets it as it starts
    OVERLAPPED overlapped;
    DWORD smallOutput;                  // a count answer lands here, not in the caller's frame
    boost::shared_ptr<void> keepAlive;  // the owner of a larger output, while the request may write it
};

RequestChannel::RequestChannel(WorkerSide worker)
    : m_worker(std::move(worker)), m_workerStalled(false), m_workerAbandonedRequest(false)
{
}

RequestChannel::~RequestChannel() = default;

bool RequestChannel::OnWorker() const
{
    return ::GetCurrentThreadId() == m_worker.threadId->load();
}

void RequestChannel::NewRun()
{
    m_workerStalled = false;
    m_workerAbandonedRequest = false;
}

void RequestChannel::LeaveToProcessEnd()
{
    static_cast<void>(m_slot.release());
}

// Requests never overlap (Init's come before the worker exists, Deinit's after
// it has finished), so one slot serves them all in turn.
DWORD RequestChannel::Send(HANDLE device, DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                           DWORD* bytesReturned, const boost::shared_ptr<void>& outputOwner)
{
    if (OnWorker() && m_workerStalled) {
        return ERROR_TIMEOUT;  // the device no longer answers in time
    }
    if (!m_slot) {
        m_slot.reset(new RequestSlot);
    }
    RequestSlot& slot = *m_slot;
    void* target = output;
    bool viaSlot = !outputOwner && output != nullptr && outputSize > 0;
    if (viaSlot) {
        if (outputSize > sizeof(slot.smallOutput)) {
            throw std::logic_error("Request output without an owner");
        }
        slot.smallOutput = 0;
        target = &slot.smallOutput;
    }
    slot.overlapped = OVERLAPPED();
    slot.overlapped.hEvent = slot.done.GetHandle();

    DWORD error = ERROR_SUCCESS;
    if (!::DeviceIoControl(device, code, input, inputSize, target, outputSize, nullptr, &slot.overlapped)) {
        error = ::GetLastError();
        if (error == ERROR_IO_PENDING) {
            error = AwaitCompletion(device, slot, outputOwner);
        }
    }
    DWORD bytes = 0;
    if (error == ERROR_SUCCESS) {
        // Completed: this reads what the completion left in the OVERLAPPED.
        if (!::GetOverlappedResult(device, &slot.overlapped, &bytes, FALSE)) {
            error = ::GetLastError();
        }
    }
    if (error == ERROR_SUCCESS && viaSlot) {
        std::memcpy(output, &slot.smallOutput, std::min<DWORD>(bytes, outputSize));
    }
    if (bytesReturned != nullptr) {
        *bytesReturned = bytes;
    }
    return error;
}

// The request is pending: wait until it has completed, and then its result
// is in the OVERLAPPED (ERROR_SUCCESS); ERROR_TIMEOUT when it never did.
DWORD RequestChannel::AwaitCompletion(HANDLE device, RequestSlot& slot, const boost::shared_ptr<void>& outputOwner)
{
    HANDLE done = slot.done.GetHandle();
    const bool onWorker = OnWorker();
    DWORD result = WAIT_FAILED;
    bool lettingGo = false;
    if (onWorker) {
        // A driver that is stopping waits for this handle, so a request it
        // has pended is cancelled rather than waited for.
        HANDLE waits[4] = {done, m_worker.cancelled, m_worker.wakes[0], m_worker.wakes[1]};
        do {
            result = ::WaitForMultipleObjects(4, waits, FALSE, INFINITE);
            lettingGo = (result == WAIT_OBJECT_0 + 2 || result == WAIT_OBJECT_0 + 3) && m_worker.mustLetGo();
        } while ((result == WAIT_OBJECT_0 + 2 || result == WAIT_OBJECT_0 + 3) && !lettingGo);
        if (result == WAIT_OBJECT_0 + 1) {
            result = ::WaitForSingleObject(done, kStopGraceMs);
        }
    } else {
        result = ::WaitForSingleObject(done, kCallerTimeoutMs);
    }
    if (result == WAIT_OBJECT_0) {
        return ERROR_SUCCESS;
    }

    // Out of time: a cancelled request completes, usually as aborted.
    ::CancelIoEx(device, &slot.overlapped);
    if (onWorker && !lettingGo) {
        m_workerStalled = true;
    }
    if (::WaitForSingleObject(done, kCancelGraceMs) == WAIT_OBJECT_0) {
        return ERROR_SUCCESS;
    }
    // Never completed: the slot and the output stay where the driver may
    // still write them.
    slot.keepAlive = outputOwner;
    static_cast<void>(m_slot.release());  // leaked on purpose, as RequestSlot says
    if (onWorker) {
        m_workerAbandonedRequest = true;
    }
    return ERROR_TIMEOUT;
}
