#include "zanteth.h"

#include <algorithm>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/thread/thread.hpp>

#include "gate_protocol.h"
#include "errors.h"

namespace {

const DWORD kRecordSize = sizeof(_PROCESS_INFO);

// Pause after a failed batch: long enough not to keep a core busy while the
// event stays signalled, short enough that a passing fault heals quickly.
const unsigned kFirstBackoffMs = 50;
const unsigned kMaxBackoffMs = 1000;

}  // namespace

std::wstring GetExecutablePath()
{
    wchar_t tmp[MAX_PATH] = {};
    DWORD length = ::GetModuleFileNameW(nullptr, tmp, MAX_PATH);
    if (length == 0 || length == MAX_PATH) {
        throw utils::SystemError("Can't retrive executable path");
    }
    return std::wstring(tmp, length);
}

Zanteth::Zanteth(std::wstring deviceName)
    : m_callback(nullptr), m_event(false, false), m_deviceName(std::move(deviceName)), m_stop(false)
{
}

Zanteth::~Zanteth()
{
    // A pin still held here means the process is ending: the loader runs this
    // destructor only then, and has already ended the worker.
    m_pin.release();
    try {
        Deinit();
    } catch (...) {
        // A refused stop request cannot leave a destructor.
    }
}

bool Zanteth::IsRunning() const { return m_thread && m_thread->joinable(); }

bool Zanteth::OnWorker() const { return IsRunning() && m_thread->get_id() == boost::this_thread::get_id(); }

DWORD Zanteth::Init(CheckListCallback callback)
{
    if (OnWorker()) {
        throw utils::WorkerReentry();
    }
    if (IsRunning()) {
        return ERROR_SUCCESS;  // as starting a running service: one worker per run
    }
    m_stop = false;
    OpenDevice();
    RegisterSelf();
    m_callback = callback;
    m_event.Reset();
    HANDLE hEvent = m_event.GetHandle();
    SendControl(IOCTL_REGISTER_EVENT, &hEvent, sizeof(hEvent), nullptr, 0, nullptr);

    utils::AcquireModuleOf(m_pin, reinterpret_cast<const void*>(&GetExecutablePath));
    try {
        boost::shared_ptr<boost::thread> thread(new boost::thread(boost::bind(&Zanteth::ThreadProc, this)));
        m_thread = thread;
    } catch (...) {
        m_pin.reset();
        throw;
    }
    return ERROR_SUCCESS;
}

DWORD Zanteth::Deinit()
{
    if (OnWorker()) {
        throw utils::WorkerReentry();
    }
    m_stop = true;
    m_event.Set();
    if (m_thread) {
        m_thread->interrupt();  // ends a pause after a failed batch
        WaitForWorker();
        m_thread->join();
        m_pin.reset();
    }
    if (m_hDevice.is_valid()) {
        DWORD error = TrySendControl(IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0, nullptr);
        // A refused stop keeps the device for the next Deinit; a device that
        // has gone away has nothing left to stop, and keeping its handle
        // would fail every later Init and Deinit.
        if (error != ERROR_SUCCESS && !DeviceHasGone(error)) {
            throw utils::SystemError("DeviceIoControl() failed", error);
        }
        CloseDevice();
    }
    return ERROR_SUCCESS;
}

// The worker's batch may show a window owned by a window of this thread;
// creating, enabling and disabling it sends this thread messages. Handle those
// (and only those) while waiting, or both threads would wait for ever.
void Zanteth::WaitForWorker()
{
    if (!m_thread->joinable()) {
        return;
    }
    HANDLE hThread = m_thread->native_handle();
    for (;;) {
        DWORD result = ::MsgWaitForMultipleObjectsEx(1, &hThread, INFINITE, QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
        if (result != WAIT_OBJECT_0 + 1) {
            return;  // ended, or the wait failed: join() waits plainly
        }
        MSG msg;
        ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    }
}

void Zanteth::OpenDevice()
{
    if (m_hDevice.is_valid()) {
        return;
    }
    ClaimGate();
    std::wstring path = L"\\\\.\\" + m_deviceName;
    m_hDevice.reset(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr));
    if (!m_hDevice.is_valid()) {
        utils::SystemError failure("Can't open driver device");
        m_claim.reset();
        throw failure;
    }
}

void Zanteth::CloseDevice()
{
    m_hDevice.reset();
    m_claim.reset();
}

// The driver takes one registered event for the whole machine, so a second
// monitoring process would silently take the batches from the first. The
// name is made in the Global namespace because consoles of other sessions
// share that one driver too; mutexes and events there need no privilege.
// Only the object's existence counts (no ownership, so any thread may end
// the run), and it goes with the last handle, even when the holder dies.
void Zanteth::ClaimGate()
{
    std::wstring name = L"Global\\" + m_deviceName + L"-monitor";
    HANDLE claim = ::CreateMutexExW(nullptr, name.c_str(), 0, SYNCHRONIZE);
    DWORD error = ::GetLastError();
    if (claim != nullptr && error != ERROR_ALREADY_EXISTS) {
        m_claim.reset(claim);
        return;
    }
    if (claim != nullptr) {
        ::CloseHandle(claim);
    }
    // Denied: it exists, made by someone whose object we may not touch.
    if (claim != nullptr || error == ERROR_ACCESS_DENIED) {
        throw utils::GateInUse();
    }
    throw utils::SystemError("Can't claim the gate", error);
}

// A device whose driver has stopped leaves the handle failing every request
// with the same error, whatever it is; a driver that refuses the stop request
// still answers other questions in its own way. The question asked is the
// file type, a volume query that is no part of the gate protocol.
bool Zanteth::DeviceHasGone(DWORD stopError) const
{
    switch (stopError) {
    case ERROR_ACCESS_DENIED:  // Wine, for a deleted device
    case ERROR_INVALID_HANDLE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DELETE_PENDING:
        break;
    default:
        return false;
    }
    return ::GetFileType(m_hDevice.get()) == FILE_TYPE_UNKNOWN && ::GetLastError() == stopError;
}

void Zanteth::RegisterSelf()
{
    _PROCESS_INFO info = {};
    info.ProcessId = ::GetCurrentProcessId();
    std::wstring exePath = GetExecutablePath();
    std::copy(exePath.begin(), exePath.end(), info.ImagePath);
    AllowProcess(&info);
}

void Zanteth::ThreadProc()
{
    // An exception escaping a boost::thread ends the host: nothing may leave.
    unsigned backoffMs = kFirstBackoffMs;
    bool mayHoldMore = false;  // ask again without waiting for a signal
    for (;;) {
        try {
            if (!mayHoldMore && !m_event.Wait(INFINITE)) {
                throw std::runtime_error("Wait failed");
            }
            mayHoldMore = false;
            if (!m_stop) {
                Pass pass = DispatchProcesses();
                if (pass == Pass::EmptyBatch) {
                    // Counted but not delivered: treated as a fault, or a
                    // driver that keeps doing it would spin the worker.
                    throw std::runtime_error("Empty batch");
                }
                mayHoldMore = pass == Pass::Batch;
                backoffMs = kFirstBackoffMs;
            }
        } catch (const boost::thread_interrupted&) {
            return;
        } catch (...) {
            // The state (device open, event registered) is unchanged by the
            // failure: pause, then answer what the driver still holds.
            mayHoldMore = true;
            try {
                boost::this_thread::sleep_for(boost::chrono::milliseconds(backoffMs));
            } catch (const boost::thread_interrupted&) {
                return;
            }
            backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
        }
        if (m_stop) {
            return;
        }
    }
}

Zanteth::Pass Zanteth::DispatchProcesses()
{
    // Reset before asking, not after a count of 0: a signal that the driver
    // gives while it answers then stays set for the next wait instead of
    // being cleared with nobody left to see it.
    m_event.Reset();
    DWORD dispatchCount = 0;
    SendControl(IOCTL_GET_DISPATCH_COUNT, nullptr, 0, &dispatchCount, sizeof(dispatchCount), nullptr);
    if (dispatchCount == 0) {
        return Pass::Idle;
    }

    // vector refuses a count whose byte size does not fit (length_error) or
    // cannot be had (bad_alloc).
    std::vector<_PROCESS_INFO> gray(dispatchCount);
    DWORD bytesReturned = 0;
    SendControl(IOCTL_GET_GRAY_LIST, nullptr, 0, gray.data(), dispatchCount * kRecordSize, &bytesReturned);
    // A driver that claims more bytes than the buffer holds gets no read past it.
    dispatchCount = std::min<DWORD>(bytesReturned / kRecordSize, dispatchCount);

    std::vector<_CHECK_LIST_ENTRY> checkList(dispatchCount);
    for (DWORD i = 0; i < dispatchCount; ++i) {
        checkList[i].ProcessInfo = &gray[i];
        checkList[i].Deny = false;
    }
    std::vector<_CHECK_LIST_ENTRY*> ptrs(dispatchCount);
    for (DWORD j = 0; j < dispatchCount; ++j) {
        ptrs[j] = &checkList[j];
    }

    // A batch without one whole record has nothing to show.
    if (m_callback != nullptr && !ptrs.empty()) {
        try {
            m_callback(ptrs.data(), static_cast<unsigned long>(ptrs.size()));
        } catch (...) {
            // The callback's failure is dropped; its flags stand.
        }
    }

    for (const _CHECK_LIST_ENTRY& entry : checkList) {
        if (entry.ProcessInfo->ImagePath[0] == L'\0') {
            throw std::logic_error("Internal error. Process info don't have ImagePath");
        }
        // Any non-zero byte denies, whatever the callback stored.
        if (*reinterpret_cast<const volatile unsigned char*>(&entry.Deny) != 0) {
            DenyProcess(entry.ProcessInfo);
        } else {
            AllowProcess(entry.ProcessInfo);
        }
    }
    SendControl(IOCTL_DISPATCH_DONE, nullptr, 0, nullptr, 0, nullptr);
    return dispatchCount != 0 ? Pass::Batch : Pass::EmptyBatch;
}

DWORD Zanteth::AllowProcess(const _PROCESS_INFO* info) { return SendVerdict(IOCTL_ALLOW_PROCESS, info); }

DWORD Zanteth::DenyProcess(const _PROCESS_INFO* info) { return SendVerdict(IOCTL_DENY_PROCESS, info); }

// A refused verdict is not a failure of the batch: it yields the last error.
DWORD Zanteth::SendVerdict(DWORD code, const _PROCESS_INFO* info)
{
    try {
        DWORD pid = info->ProcessId;
        SendControl(code, &pid, sizeof(pid), nullptr, 0, nullptr);
        return ERROR_SUCCESS;
    } catch (const std::runtime_error&) {
        return ::GetLastError();
    }
}

void Zanteth::SendControl(DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                          DWORD* bytesReturned)
{
    DWORD error = TrySendControl(code, input, inputSize, output, outputSize, bytesReturned);
    if (error != ERROR_SUCCESS) {
        throw utils::SystemError("DeviceIoControl() failed", error);
    }
}

DWORD Zanteth::TrySendControl(DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                              DWORD* bytesReturned)
{
    DWORD tmp = 0;
    if (bytesReturned == nullptr) {
        bytesReturned = &tmp;
    }
    if (!::DeviceIoControl(m_hDevice.get(), code, input, inputSize, output, outputSize, bytesReturned, nullptr)) {
        DWORD error = ::GetLastError();
        return error != ERROR_SUCCESS ? error : static_cast<DWORD>(ERROR_GEN_FAILURE);
    }
    return ERROR_SUCCESS;
}
