/* The state the gate and control devices share, and what each gate request
   does to it. The bottom layer: it calls nothing of the driver's own. */
#include "standin_driver.h"

/* ZwQueryObject's class for OBJECT_BASIC_INFORMATION, whose second field is
   the handle's granted access. */
#define STANDIN_OBJECT_BASIC_INFORMATION 0
typedef struct STANDIN_OBJECT_BASIC {
    ULONG Attributes;
    ACCESS_MASK GrantedAccess;
    ULONG Rest[12];
} STANDIN_OBJECT_BASIC;

int GateSlot(ULONG code)
{
#define GATE_CASE(code, word, leastIn, leastOut) case code:
    switch (code) {
        KORVEL_GATE_REQUESTS(GATE_CASE)
        return (int)((code - IOCTL_REGISTER_EVENT) >> 2);
#undef GATE_CASE
    default:
        return -1;
    }
}

/* Whole seconds and the remainder apart, so that the product cannot overflow. */
ULONGLONG Now100ns(const STANDIN_SHARED* s)
{
    const ULONGLONG ticks = (ULONGLONG)KeQueryPerformanceCounter(NULL).QuadPart;
    const ULONGLONG frequency = (ULONGLONG)s->frequency.QuadPart;
    if (frequency == 10000000ULL)
        return ticks;
    return ticks / frequency * 10000000ULL + ticks % frequency * 10000000ULL / frequency;
}

void SignalEvent(STANDIN_SHARED* s)
{
    if (s->event)
        KeSetEvent(s->event, IO_NO_INCREMENT, FALSE);
}

/* Logs a request as `arrived` describes it. Returns the entry's sequence
   number, 0 when the log was full. */
ULONG AppendLog(STANDIN_SHARED* s, const STANDIN_LOG_ENTRY* arrived, ULONG done, NTSTATUS status)
{
    STANDIN_LOG_ENTRY* e;
    if (s->logHeld == STANDIN_LOG_CAPACITY) {
        ++s->logDropped;
        return 0;
    }
    e = &s->log[s->logHeld++];
    *e = *arrived;
    e->Sequence = ++s->nextSequence;
    e->BytesReturned = done;
    e->Status = status;
    return e->Sequence;
}

/* A pended request's entry, unless the log was cleared since it arrived. */
STANDIN_LOG_ENTRY* LoggedAt(STANDIN_SHARED* s, ULONG sequence)
{
    ULONG first;
    if (!s->logHeld || !sequence)
        return NULL;
    first = s->log[0].Sequence;
    if (sequence < first || sequence - first >= s->logHeld)
        return NULL;
    return &s->log[sequence - first];
}

static _PROCESS_INFO* QueuedAt(STANDIN_SHARED* s, ULONG i)
{
    return &s->queue[(s->queueHead + i) % STANDIN_QUEUE_CAPACITY];
}

/* Appends records to the queue; the caller has made room for them. */
void Hold(STANDIN_SHARED* s, const UCHAR* records, ULONG count)
{
    ULONG i;
    for (i = 0; i < count; ++i)
        RtlCopyMemory(QueuedAt(s, s->queued + i), records + i * STANDIN_RECORD_SIZE, STANDIN_RECORD_SIZE);
    s->queued += count;
}

void DropRegistration(STANDIN_SHARED* s, PKEVENT* release)
{
    *release = s->event;
    s->event = NULL;
    s->registrant = NULL;
}

BOOLEAN HeldByOther(const STANDIN_SHARED* s, PFILE_OBJECT file)
{
    return s->registrant && s->registrant != file;
}

BOOLEAN IsRegistrant(const STANDIN_SHARED* s, PFILE_OBJECT file)
{
    return s->registrant && s->registrant == file;
}

/* The process ids an open fetched last, kept in its file object. */
typedef struct STANDIN_BATCH {
    ULONG count;
    ULONG next; /* where the next verdict is looked for first: they come in record order */
    ULONG pids[1];
} STANDIN_BATCH;

void ForgetBatch(PFILE_OBJECT file)
{
    if (file && file->FsContext) {
        ExFreePoolWithTag(file->FsContext, STANDIN_POOL_TAG);
        file->FsContext = NULL;
    }
}

static BOOLEAN InBatch(PFILE_OBJECT file, ULONG pid)
{
    STANDIN_BATCH* batch = file ? (STANDIN_BATCH*)file->FsContext : NULL;
    ULONG i;
    if (!batch)
        return FALSE;
    for (i = 0; i < batch->count; ++i) {
        const ULONG at = (batch->next + i) % batch->count;
        if (batch->pids[at] == pid) {
            batch->next = (at + 1) % batch->count;
            return TRUE;
        }
    }
    return FALSE;
}

/* Runs under the lock, on a request whose sizes were checked. *release brings
   a registration's event and takes an event reference to drop after
   unlocking. While an open holds the registration, every other open is
   refused, and its own verdicts count only for what it fetched last. */
NTSTATUS GateApply(STANDIN_SHARED* s, PFILE_OBJECT file, ULONG code, PUCHAR buffer, ULONG outSize, ULONG* done,
                   PKEVENT* release)
{
    if (HeldByOther(s, file))
        return STATUS_DEVICE_BUSY;
    switch (code) {
    case IOCTL_REGISTER_EVENT: {
        PKEVENT previous = s->event;
        s->event = *release;
        s->registrant = file;
        *release = previous;
        if (s->queued)
            SignalEvent(s);
        return STATUS_SUCCESS;
    }
    case IOCTL_GET_DISPATCH_COUNT: {
        ULONG count = s->queued;
        s->partialArmed = FALSE;
        if (s->surplus.Times) {
            --s->surplus.Times;
            /* Saturates: huge answers are how a client's buffer arithmetic is tried. */
            count = s->surplus.ExtraRecords > 0xFFFFFFFFUL - count ? 0xFFFFFFFFUL : count + s->surplus.ExtraRecords;
            s->partialArmed = TRUE;
            s->armedPartial = s->surplus.PartialBytes;
        }
        RtlCopyMemory(buffer, &count, sizeof(count));
        *done = sizeof(count);
        if (count == 0 && s->idleWatch)
            KeSetEvent(s->idleWatch, IO_NO_INCREMENT, FALSE);
        if (count == 0 && s->lateCount) {
            ULONG room = STANDIN_QUEUE_CAPACITY - s->queued;
            Hold(s, (const UCHAR*)s->late, s->lateCount < room ? s->lateCount : room);
            s->lateCount = 0;
            SignalEvent(s);
        }
        return STATUS_SUCCESS;
    }
    case IOCTL_GET_GRAY_LIST: {
        ULONG whole = outSize / STANDIN_RECORD_SIZE;
        STANDIN_BATCH* batch = NULL;
        ULONG i;
        if (whole > s->queued)
            whole = s->queued;
        if (whole) {
            batch = (STANDIN_BATCH*)ExAllocatePoolWithTag(NonPagedPool,
                                                          FIELD_OFFSET(STANDIN_BATCH, pids) + whole * sizeof(ULONG),
                                                          STANDIN_POOL_TAG);
            if (!batch)
                return STATUS_INSUFFICIENT_RESOURCES;
            batch->count = whole;
            batch->next = 0;
        }
        for (i = 0; i < whole; ++i) {
            RtlCopyMemory(buffer + i * STANDIN_RECORD_SIZE, QueuedAt(s, i), STANDIN_RECORD_SIZE);
            batch->pids[i] = QueuedAt(s, i)->ProcessId;
        }
        ForgetBatch(file);
        if (file)
            file->FsContext = batch;
        else if (batch)
            ExFreePoolWithTag(batch, STANDIN_POOL_TAG);
        s->queueHead = (s->queueHead + whole) % STANDIN_QUEUE_CAPACITY;
        s->queued -= whole;
        *done = whole * STANDIN_RECORD_SIZE;
        if (s->partialArmed && s->armedPartial && outSize - *done >= s->armedPartial) {
            RtlZeroMemory(buffer + *done, s->armedPartial);
            *done += s->armedPartial;
        }
        s->partialArmed = FALSE;
        return STATUS_SUCCESS;
    }
    case IOCTL_ALLOW_PROCESS:
    case IOCTL_DENY_PROCESS: {
        ULONG pid;
        RtlCopyMemory(&pid, buffer, sizeof(pid));
        return IsRegistrant(s, file) && !InBatch(file, pid) ? STATUS_NOT_FOUND : STATUS_SUCCESS;
    }
    case IOCTL_DISPATCH_DONE:
        return STATUS_SUCCESS;
    case IOCTL_STOP_MONITORING:
        ++s->stopCount;
        DropRegistration(s, release);
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

/* Wine's way to the caller's event: its handle value means nothing in our
   process, so copy the handle out of the caller (the current process of this
   request), check that the caller's handle grants what we need, and take the
   object through the copy. */
static NTSTATUS ReferenceThroughCopy(HANDLE handle, PKEVENT* event)
{
    OBJECT_ATTRIBUTES attributes;
    CLIENT_ID client;
    HANDLE hProcess = NULL;
    HANDLE hLocal = NULL;
    STANDIN_OBJECT_BASIC basic;
    PVOID object = NULL;
    NTSTATUS status;

    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    client.UniqueProcess = PsGetCurrentProcessId();
    client.UniqueThread = NULL;
    status = ZwOpenProcess(&hProcess, PROCESS_DUP_HANDLE, &attributes, &client);
    if (!NT_SUCCESS(status))
        return status;
    status = ZwDuplicateObject(hProcess, handle, NtCurrentProcess(), &hLocal, 0, OBJ_KERNEL_HANDLE,
                               DUPLICATE_SAME_ACCESS);
    ZwClose(hProcess);
    if (!NT_SUCCESS(status))
        return status;

    RtlZeroMemory(&basic, sizeof(basic));
    status = ZwQueryObject(hLocal, STANDIN_OBJECT_BASIC_INFORMATION, &basic, sizeof(basic), NULL);
    if (NT_SUCCESS(status) && (basic.GrantedAccess & EVENT_MODIFY_STATE) != EVENT_MODIFY_STATE)
        status = STATUS_ACCESS_DENIED;
    if (NT_SUCCESS(status))
        status = ObReferenceObjectByHandle(hLocal, EVENT_MODIFY_STATE, ExEventObjectType, KernelMode, &object, NULL);
    ZwClose(hLocal);
    if (!NT_SUCCESS(status))
        return status;
    *event = (PKEVENT)object;
    return STATUS_SUCCESS;
}

/*
 * The documented pattern: in the caller's context, with the caller's mode,
 * so that a user-mode caller gets the access and type check on its own handle.
 * Wine 8 answers a UserMode reference with STATUS_NOT_IMPLEMENTED and only
 * then do we take the copy; the one difference left is that the access check
 * is ours (the copy's granted access) instead of the object manager's, and
 * that the handle is looked up in the caller's table by the copy, not by us.
 */
NTSTATUS ReferenceClientEvent(ULONG handleValue, KPROCESSOR_MODE mode, PKEVENT* event)
{
    HANDLE handle = (HANDLE)(LONG_PTR)(LONG)handleValue; /* gate_protocol.h */
    PVOID object = NULL;
    NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, ExEventObjectType, mode, &object, NULL);
    if (status == STATUS_NOT_IMPLEMENTED && mode == UserMode)
        return ReferenceThroughCopy(handle, event);
    if (!NT_SUCCESS(status))
        return status;
    *event = (PKEVENT)object;
    return STATUS_SUCCESS;
}

NTSTATUS SharedCreate(STANDIN_SHARED** shared)
{
    STANDIN_SHARED* s = (STANDIN_SHARED*)ExAllocatePoolWithTag(NonPagedPool, sizeof(*s), STANDIN_POOL_TAG);
    *shared = NULL;
    if (!s)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(s, sizeof(*s));
    KeInitializeSpinLock(&s->lock);
    KeQueryPerformanceCounter(&s->frequency);

    s->queue = (_PROCESS_INFO*)ExAllocatePoolWithTag(NonPagedPool, STANDIN_QUEUE_CAPACITY * STANDIN_RECORD_SIZE,
                                                     STANDIN_POOL_TAG);
    s->log = (STANDIN_LOG_ENTRY*)ExAllocatePoolWithTag(NonPagedPool, STANDIN_LOG_CAPACITY * sizeof(STANDIN_LOG_ENTRY),
                                                       STANDIN_POOL_TAG);
    if (!s->queue || !s->log) {
        SharedDestroy(s);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *shared = s;
    return STATUS_SUCCESS;
}

/* Last: no request can arrive any more, and none is pended. */
void SharedDestroy(STANDIN_SHARED* s)
{
    if (s->event)
        ObDereferenceObject(s->event);
    if (s->idleWatch)
        ObDereferenceObject(s->idleWatch);
    if (s->queue)
        ExFreePoolWithTag(s->queue, STANDIN_POOL_TAG);
    if (s->log)
        ExFreePoolWithTag(s->log, STANDIN_POOL_TAG);
    ExFreePoolWithTag(s, STANDIN_POOL_TAG);
}
