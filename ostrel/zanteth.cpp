#include "zanteth.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include "gate_protocol.h"
#include "errors.h"
#include "gate_claim.h"
#include "sent_message_wait.h"
#include "service.h"
#include "system_paths.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

const DWORD kRecordSize = sizeof(_PROCESS_INFO);

// The most records one batch asks for (2 MB of buffer): more than an operator
// can judge in one prompt. A driver holding more gives the rest to the next
// batch, and a count past this is not taken at its word.
const DWORD kMaxBatchRecords = 4096;

// Pause after a failed batch: long enough not to keep a core busy while the
// event stays signalled, short enough that a passing fault heals quickly.
const DWORD kFirstBackoffMs = 50;
const DWORD kMaxBackoffMs = 1000;

// A driver that stops takes its device with it, and one that starts again
// makes a new device that knows nothing of the old registration. Windows
// sends no service notices for a driver, and a handle of its device keeps a
// stopping driver loaded (its service STOP_PENDING) without failing: so the
// monitor asks the service manager (ServicePoll, twice a second while a run
// is on) and never its device. An idle worker waits without a time-out.

// How long Init waits for its worker to start.
const DWORD kWorkerStartMs = 5000;
// How long Init waits for the worker's answer about a running run.
const DWORD kCheckTimeoutMs = 15000;

// The errors of a handle whose device has been deleted.
bool IsGoneError(DWORD error)
{
    switch (error) {
    case ERROR_ACCESS_DENIED:  // Wine, for a deleted device
    case ERROR_INVALID_HANDLE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DELETE_PENDING:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Event(false, false): not signalled, manual-reset (it stays set until reset).
Zanteth::Zanteth(std::wstring deviceName)
    : m_callback(nullptr), m_event(false, false), m_deviceName(std::move(deviceName)), m_stop(false),
      m_cancel(false, false), m_workerStarted(false, false), m_workerDone(false, false), m_workerThreadId(0),
      m_check(false, true), m_checkAnswered(false, true), m_checksAsked(0), m_checksAnswered(0),
      m_checkError(ERROR_SUCCESS), m_inBatch(false), m_poke(false, true), m_letGone(false, true), m_holdOff(false),
      m_reopenNow(false), m_askedAtOpen(0), m_askedAtLetGo(0), m_triedAnswer(0), m_askAgain(false),
      m_backoffMs(kFirstBackoffMs),
      m_channel({&m_workerThreadId, m_cancel.GetHandle(), {m_poll.Changed(), m_poke.GetHandle()}, [this] {
                     return MustLetGo();
                 }})
{
}

Zanteth::~Zanteth()
{
    // A pin still held here means the process is ending: the loader runs this
    // destructor only then, and has already ended the worker, perhaps in the
    // middle of a request, whose slot is left to it.
    if (m_pin.is_valid()) {
        // Left to the ending process on purpose: the library stays loaded for
        // it, and a request the driver may still complete keeps its slot.
        static_cast<void>(m_pin.release());
        m_channel.LeaveToProcessEnd();
        m_poll.Abandon();
    }
    try {
        Deinit();
    } catch (...) {
        // A refused stop request cannot leave a destructor.
    }
}

bool Zanteth::IsRunning() const
{
    return m_thread && m_thread->joinable();
}

bool Zanteth::OnWorker() const
{
    return IsRunning() && m_thread->get_id() == boost::this_thread::get_id();
}

DWORD Zanteth::Init(CheckListCallback callback)
{
    if (OnWorker()) {
        throw utils::WorkerReentry();
    }
    if (IsRunning()) {
        // One worker per run; but a run whose device went away must not
        // pass for one that works.
        DWORD error = CheckRun();
        if (error != ERROR_SUCCESS) {
            throw utils::SystemError("Can't open driver device", error);
        }
        return ERROR_SUCCESS;
    }
    m_stop = false;
    m_cancel.Reset();
    m_workerStarted.Reset();
    m_workerDone.Reset();
    m_channel.NewRun();
    m_workerThreadId = 0;
    OpenDevice();
    RegisterSelf();
    m_callback = callback;
    m_event.Reset();
    HANDLE hEvent = m_event.GetHandle();
    SendControl(IOCTL_REGISTER_EVENT, &hEvent, sizeof(hEvent), nullptr, 0, nullptr);

    m_holdOff = false;
    m_reopenNow = false;
    m_askAgain = false;
    m_backoffMs = kFirstBackoffMs;
    // Every question of the new run is begun after the open.
    m_poll.Start(kDriverServiceName);
    m_askedAtOpen = 0;
    m_askedAtLetGo = 0;
    m_triedAnswer = 0;

    // __ImageBase, the linker's name for the first byte of this module's
    // image, is an address inside ostrel.dll itself: the pin is this library.
    utils::AcquireModuleOf(m_pin, &__ImageBase);
    try {
        boost::shared_ptr<boost::thread> thread(new boost::thread(boost::bind(&Zanteth::ThreadProc, this)));
        m_thread = thread;
    } catch (...) {
        m_pin.reset();
        m_poll.Stop();
        throw;
    }
    // Monitoring runs once Init returns: a host that ends at once ends a
    // running worker, never one still being made (under Wine, such a thread
    // ended the process in the middle of its exit, before the stop request).
    HANDLE started[2] = {m_workerStarted.GetHandle(), m_thread->native_handle()};
    ::WaitForMultipleObjects(2, started, FALSE, kWorkerStartMs);
    return ERROR_SUCCESS;
}

DWORD Zanteth::Deinit()
{
    if (OnWorker()) {
        throw utils::WorkerReentry();
    }
    m_stop = true;
    m_cancel.Set();
    m_event.Set();
    // The poll ends first (after a question under way, at most): its thread
    // runs this library's code, which the worker's pin may be all that keeps
    // loaded. The run is ending, so no answer is needed any more.
    m_poll.Stop();
    if (m_thread && m_thread->joinable()) {
        WaitForWorker();
        if (m_channel.WorkerAbandonedRequest()) {
            // Where the system makes an ending thread wait for its requests
            // (Windows does, for minutes), joining it would hang here. It has
            // finished its work; let it end in its own time, with the library
            // kept loaded for it until the process ends.
            m_thread->detach();
            static_cast<void>(m_pin.release());  // kept loaded on purpose, as above
        } else {
            m_thread->join();
            m_pin.reset();
        }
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
    // The worker closed a device that went away; the run still held the gate.
    m_claim.reset();
    return ERROR_SUCCESS;
}

// The worker answers at once when idle or away, and after the count when it
// runs a batch. A batch already under way (a prompt may be open for minutes)
// had its count answered: the device was there.
DWORD Zanteth::CheckRun()
{
    const unsigned asked = ++m_checksAsked;
    m_check.Set();
    const DWORD start = ::GetTickCount();
    HANDLE waits[2] = {m_checkAnswered.GetHandle(), m_workerDone.GetHandle()};
    for (;;) {
        if (m_checksAnswered == asked) {
            return m_checkError;
        }
        if (m_inBatch) {
            return ERROR_SUCCESS;
        }
        const DWORD waited = ::GetTickCount() - start;
        if (waited >= kCheckTimeoutMs) {
            return ERROR_TIMEOUT;
        }
        // A batch starting meanwhile may send this thread messages (its
        // prompt's owner): handle those.
        const DWORD slice = std::min<DWORD>(kCheckTimeoutMs - waited, 100);
        if (utils::WaitHandlingSentMessages(2, waits, slice) == WAIT_OBJECT_0 + 1) {
            return m_checksAnswered == asked ? m_checkError.load() : ERROR_TIMEOUT;
        }
    }
}

void Zanteth::AnswerCheck(DWORD error)
{
    const unsigned asked = m_checksAsked;
    if (m_checksAnswered == asked) {
        return;
    }
    m_checkError = error;
    m_checksAnswered = asked;
    m_checkAnswered.Set();
}

// The worker's batch may show a window owned by a window of this thread;
// creating, enabling and disabling it sends this thread messages. Handle those
// (and only those) while waiting, or both threads would wait for ever.
void Zanteth::WaitForWorker()
{
    HANDLE waits[2] = {m_workerDone.GetHandle(), m_thread->native_handle()};
    // Done or ended, or the wait failed: join() then waits plainly.
    utils::WaitHandlingSentMessages(2, waits, INFINITE);
}

void Zanteth::OpenDevice()
{
    if (m_hDevice.is_valid()) {
        return;
    }
    ClaimGate();
    m_hDevice.reset(CreateDeviceHandle());
    if (!m_hDevice.is_valid()) {
        const DWORD error = ::GetLastError();
        m_claim.reset();
        throw utils::SystemError("Can't open driver device", error);
    }
}

HANDLE Zanteth::CreateDeviceHandle() const
{
    std::wstring path = L"\\\\.\\" + m_deviceName;
    return ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
}

void Zanteth::CloseDevice()
{
    m_hDevice.reset();
    m_claim.reset();
}

// The driver takes one registered event for the whole machine, so a second
// monitoring process would silently take the batches from the first. The
// name is made in the Global namespace because consoles of other sessions
// share that one driver too.
void Zanteth::ClaimGate()
{
    m_claim = ClaimGateName(L"Global\\" + m_deviceName + L"-monitor");
}

// A device whose driver has stopped leaves the handle failing every request
// with the same error, whatever it is; a driver that refuses the stop request
// still answers other questions in its own way. The question asked is the
// file type, a volume query that is no part of the gate protocol.
bool Zanteth::DeviceHasGone(DWORD stopError) const
{
    if (!IsGoneError(stopError)) {
        return false;
    }
    // GetFileType need not set the error when it succeeds: clear the stop's first.
    ::SetLastError(ERROR_SUCCESS);
    return ::GetFileType(m_hDevice.get()) == FILE_TYPE_UNKNOWN && ::GetLastError() == stopError;
}

// The same question with no request of the gate's before it.
bool Zanteth::DeviceHasGone() const
{
    ::SetLastError(ERROR_SUCCESS);
    return ::GetFileType(m_hDevice.get()) == FILE_TYPE_UNKNOWN && IsGoneError(::GetLastError());
}

void Zanteth::RegisterSelf()
{
    _PROCESS_INFO info = {};
    info.ProcessId = ::GetCurrentProcessId();
    // GetExecutablePath refuses a path of MAX_PATH or more: it fits with its terminator.
    static_assert(sizeof(info.ImagePath) / sizeof(info.ImagePath[0]) == MAX_PATH, "ImagePath holds MAX_PATH");
    std::wstring exePath = GetExecutablePath();
    std::copy(exePath.begin(), exePath.end(), info.ImagePath);
    AllowProcess(&info);
}

// Only an answer to a question begun after the device was opened counts:
// one asked before it is what the open has answered already.
bool Zanteth::MustLetGo() const
{
    if (m_holdOff) {
        return true;
    }
    const ServicePoll::Answer answer = m_poll.Latest();
    return (answer.seen == ServicePoll::Seen::Stopping || answer.seen == ServicePoll::Seen::Gone) &&
           answer.question > m_askedAtOpen;
}

// A RUNNING answer to a question begun before the device was let go may be
// one from before the stop, while the driver still unloads: it does not count.
// One open is tried per answer; one that fails waits for the next.
bool Zanteth::MayReconnect() const
{
    if (m_holdOff) {
        return false;
    }
    if (m_reopenNow) {
        return true;
    }
    const ServicePoll::Answer answer = m_poll.Latest();
    return answer.seen == ServicePoll::Seen::Running && answer.question > m_askedAtLetGo &&
           answer.question > m_triedAnswer;
}

// The driver is stopping and waits for this handle: the registration ends
// with the stop request, and the handle goes. Processes held meanwhile are
// counted once the device is back.
void Zanteth::LetGo()
{
    TrySendControl(IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0, nullptr);
    m_askedAtLetGo = m_poll.Asked();
    m_hDevice.reset();  // the run keeps its claim on the gate
}

void Zanteth::ThreadProc()
{
    m_workerThreadId = ::GetCurrentThreadId();
    m_workerStarted.Set();
    WorkerState state = m_hDevice.is_valid() ? WorkerState::Connected : WorkerState::Away;
    while (state != WorkerState::Ended) {
        switch (state) {
        case WorkerState::Connected:
            state = RunConnected();
            break;
        case WorkerState::Away:
            state = RunAway();
            break;
        case WorkerState::Ended:
            break;
        }
    }
    AnswerCheck(ERROR_SUCCESS);  // Deinit has begun; Init's question is moot
    m_workerDone.Set();
}

// Batches, each on the driver's signal, until the driver stops or Deinit.
Zanteth::WorkerState Zanteth::RunConnected()
{
    while (!m_stop) {
        if (MustLetGo()) {
            LetGo();
            m_askAgain = false;
            return WorkerState::Away;
        }
        if (!m_askAgain) {
            Wake wake = WaitForWake(true);
            if (m_stop) {
                break;
            }
            if (wake == Wake::LookAgain) {
                continue;  // looked at again at the top
            }
            if (wake == Wake::Check) {
                // A look on Init's question is one the operator asked for:
                // a device deleted under its handle fails it.
                if (DeviceHasGone()) {
                    m_hDevice.reset();  // the run keeps its claim on the gate
                    m_askedAtLetGo = m_poll.Asked();
                    return WorkerState::Away;
                }
                AnswerCheck(ERROR_SUCCESS);
                continue;
            }
            if (wake == Wake::Failed) {
                // The wait itself failed: ask anyway, but not in a busy loop.
                if (!Pause(m_backoffMs)) {
                    break;
                }
                m_backoffMs = std::min(m_backoffMs * 2, kMaxBackoffMs);
            }
        }
        if (m_stop) {
            break;
        }
        BatchOutcome outcome = RunBatch();
        if (outcome == BatchOutcome::Idle || outcome == BatchOutcome::Answered) {
            m_askAgain = outcome == BatchOutcome::Answered;
            m_backoffMs = kFirstBackoffMs;
            continue;
        }
        if (MustLetGo()) {
            continue;  // the driver is stopping: a failed batch is no wonder
        }
        if (DeviceHasGone()) {
            m_hDevice.reset();
            m_askedAtLetGo = m_poll.Asked();
            return WorkerState::Away;
        }
        // A failed batch leaves the state as it was (device open, event
        // registered), and so does one whose records were counted but not
        // delivered, which would spin the worker if asked again at once.
        // Pause, then answer what the driver still holds.
        if (!Pause(m_backoffMs)) {
            break;
        }
        m_backoffMs = std::min(m_backoffMs * 2, kMaxBackoffMs);
        m_askAgain = true;
    }
    return WorkerState::Ended;
}

// The device went away: no request can reach a driver until it opens again.
// Processes held meanwhile are counted once it has.
Zanteth::WorkerState Zanteth::RunAway()
{
    while (!m_stop) {
        m_letGone.Set();
        // Asked for before looking, so that an answer that comes meanwhile
        // still ends the wait below.
        m_poll.WantNextAnswer();
        if (MayReconnect()) {
            m_reopenNow = false;
            m_triedAnswer = m_poll.Latest().question;
            // 2 here is an unload still pending: not an error, and the next
            // answer says whether to try again.
            const DWORD error = Reconnect();
            AnswerCheck(error);
            if (error == ERROR_SUCCESS) {
                m_askAgain = true;
                m_backoffMs = kFirstBackoffMs;
                return WorkerState::Connected;
            }
        }
        Wake wake = WaitForWake(false);
        if (wake == Wake::Check) {
            // Init asks: try, whatever the answers said.
            const DWORD error = m_holdOff ? static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE) : Reconnect();
            AnswerCheck(error);
            if (error == ERROR_SUCCESS) {
                m_askAgain = true;
                return WorkerState::Connected;
            }
        } else if (wake == Wake::Failed && !Pause(kMaxBackoffMs)) {
            break;
        }
    }
    return WorkerState::Ended;
}

Zanteth::Wake Zanteth::WaitForWake(bool deviceOpen)
{
    HANDLE waits[4] = {deviceOpen ? m_event.GetHandle() : m_cancel.GetHandle(), m_check.GetHandle(), m_poll.Changed(),
                       m_poke.GetHandle()};
    switch (::WaitForMultipleObjects(4, waits, FALSE, INFINITE)) {
    case WAIT_OBJECT_0:
        return deviceOpen ? Wake::Signal : Wake::LookAgain;
    case WAIT_OBJECT_0 + 1:
        return Wake::Check;
    case WAIT_OBJECT_0 + 2:
    case WAIT_OBJECT_0 + 3:
        return Wake::LookAgain;
    default:
        return Wake::Failed;
    }
}

void Zanteth::HoldOffDevice(DWORD deadline)
{
    if (OnWorker()) {
        throw utils::WorkerReentry();
    }
    m_holdOff = true;
    if (!IsRunning()) {
        // Half set up: no worker, so this thread may close the device itself.
        if (m_hDevice.is_valid()) {
            TrySendControl(IOCTL_STOP_MONITORING, nullptr, 0, nullptr, 0, nullptr);
            CloseDevice();
        }
        return;
    }
    m_letGone.Reset();
    m_poke.Set();
    // The worker's batch may show a prompt owned by this thread's window:
    // handle the messages that sends while waiting.
    HANDLE waits[2] = {m_letGone.GetHandle(), m_workerDone.GetHandle()};
    const DWORD now = ::GetTickCount();
    const DWORD left = static_cast<LONG>(deadline - now) > 0 ? deadline - now : 0;
    utils::WaitHandlingSentMessages(2, waits, left);  // let go, worker ended, or out of time
}

void Zanteth::LetDeviceBack()
{
    m_holdOff = false;
    m_poke.Set();
}

void Zanteth::DriverStarted()
{
    if (IsRunning()) {
        m_reopenNow = true;
        m_poke.Set();
    }
}

// As Init does it: the host allowed, the event cleared and registered.
DWORD Zanteth::Reconnect()
{
    m_hDevice.reset(CreateDeviceHandle());
    if (!m_hDevice.is_valid()) {
        return ::GetLastError();
    }
    m_askedAtOpen = m_poll.Asked();
    try {
        RegisterSelf();
        m_event.Reset();
        HANDLE hEvent = m_event.GetHandle();
        SendControl(IOCTL_REGISTER_EVENT, &hEvent, sizeof(hEvent), nullptr, 0, nullptr);
        return ERROR_SUCCESS;
    } catch (const utils::SystemError& failure) {
        m_hDevice.reset();
        return failure.Code() != ERROR_SUCCESS ? failure.Code() : ERROR_GEN_FAILURE;
    } catch (...) {
        m_hDevice.reset();
        return ERROR_GEN_FAILURE;
    }
}

bool Zanteth::Pause(DWORD ms)
{
    return !m_cancel.Wait(ms) && !m_stop;
}

// An exception escaping a boost::thread ends the host: none leaves a batch.
Zanteth::BatchOutcome Zanteth::RunBatch() noexcept
{
    try {
        return DispatchProcesses();
    } catch (...) {
        return BatchOutcome::Failed;
    }
}

Zanteth::BatchOutcome Zanteth::DispatchProcesses()
{
    // Reset before asking, not after a count of 0: a signal that the driver
    // gives while it answers then stays set for the next wait instead of
    // being cleared with nobody left to see it.
    m_event.Reset();
    DWORD dispatchCount = 0;
    SendControl(IOCTL_GET_DISPATCH_COUNT, nullptr, 0, &dispatchCount, sizeof(dispatchCount), nullptr);
    AnswerCheck(ERROR_SUCCESS);  // the device answers
    if (dispatchCount == 0) {
        return BatchOutcome::Idle;
    }
    // Raised for the batch's length, whichever way it ends.
    struct InBatch {
        std::atomic<bool>& flag;
        explicit InBatch(std::atomic<bool>& f) : flag((f = true, f)) {}
        ~InBatch() { flag = false; }
        InBatch(const InBatch&) = delete;
        InBatch& operator=(const InBatch&) = delete;
    } inBatch(m_inBatch);

    // The driver writes only as many records as the buffer holds.
    DWORD fetchCount = std::min(dispatchCount, kMaxBatchRecords);
    boost::shared_ptr<std::vector<_PROCESS_INFO>> grayOwner = boost::make_shared<std::vector<_PROCESS_INFO>>(
        fetchCount);
    std::vector<_PROCESS_INFO>& gray = *grayOwner;
    DWORD bytesReturned = 0;
    SendControl(IOCTL_GET_GRAY_LIST, nullptr, 0, gray.data(), fetchCount * kRecordSize, &bytesReturned, grayOwner);
    // A driver that claims more bytes than the buffer holds gets no read past it.
    dispatchCount = std::min<DWORD>(bytesReturned / kRecordSize, fetchCount);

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

    // The records are checked after the callback, not before, on purpose:
    // an empty path fails the batch after the prompt.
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
    return dispatchCount != 0 ? BatchOutcome::Answered : BatchOutcome::Undelivered;
}

DWORD Zanteth::AllowProcess(const _PROCESS_INFO* info)
{
    return SendVerdict(IOCTL_ALLOW_PROCESS, info);
}

DWORD Zanteth::DenyProcess(const _PROCESS_INFO* info)
{
    return SendVerdict(IOCTL_DENY_PROCESS, info);
}

// A refused verdict is not a failure of the batch: it yields the request's error.
DWORD Zanteth::SendVerdict(DWORD code, const _PROCESS_INFO* info)
{
    DWORD pid = info->ProcessId;
    return TrySendControl(code, &pid, sizeof(pid), nullptr, 0, nullptr);
}

void Zanteth::SendControl(DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                          DWORD* bytesReturned, const boost::shared_ptr<void>& outputOwner)
{
    DWORD error = TrySendControl(code, input, inputSize, output, outputSize, bytesReturned, outputOwner);
    if (error != ERROR_SUCCESS) {
        throw utils::SystemError("DeviceIoControl() failed", error);
    }
}

DWORD Zanteth::TrySendControl(DWORD code, void* input, DWORD inputSize, void* output, DWORD outputSize,
                              DWORD* bytesReturned, const boost::shared_ptr<void>& outputOwner)
{
    return m_channel.Send(m_hDevice.get(), code, input, inputSize, output, outputSize, bytesReturned, outputOwner);
}
