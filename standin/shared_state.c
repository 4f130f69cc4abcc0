/* The state the gate and control devices share, and the pended gate requests. */
#include "standin_driver.h"

/* ZwQueryObject's class for OBJECT_BASIC_INFORMATION, whose second field is
   the handle's granted access. */
#define STANDIN_OBJECT_BASIC_INFORMATION 0
typedef struct STANDIN_OBJECT_BASIC {
    ULONG Attributes;
    ACCESS_MASK GrantedAccess;
    ULONG Rest[12];
} STANDIN_OBJECT_BASIC;

static KSTART_ROUTINE PendWorker;
static DRIVER_CANCEL CancelPended;

int GateSlot(ULONG code)
{
    switch (code) {
    case IOCTL_REGISTER_EVENT:
    case IOCTL_GET_DISPATCH_COUNT:
    case IOCTL_GET_GRAY_LIST:
    case IOCTL_DISPATCH_DONE:
    case IOCTL_ALLOW_PROCESS:
    case IOCTL_DENY_PROCESS:
    case IOCTL_STOP_MONITORING:
        return (int)((code - IOCTL_REGISTER_EVENT) >> 2);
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

_PROCESS_INFO* QueuedAt(STANDIN_SHARED* s, ULONG i)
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
    HANDLE handle = (HANDLE)(ULONG_PTR)handleValue;
    PVOID object = NULL;
    NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, ExEventObjectType, mode, &object, NULL);
    if (status == STATUS_NOT_IMPLEMENTED && mode == UserMode)
        return ReferenceThroughCopy(handle, event);
    if (!NT_SUCCESS(status))
        return status;
    *event = (PKEVENT)object;
    return STATUS_SUCCESS;
}

/* Runs under the lock: when the earliest timed request is due; FALSE when none is. */
static BOOLEAN NextDue(STANDIN_SHARED* s, ULONGLONG* earliest)
{
    PLIST_ENTRY entry;
    BOOLEAN any = FALSE;
    for (entry = s->pended.Flink; entry != &s->pended; entry = entry->Flink) {
        STANDIN_PENDED* p = CONTAINING_RECORD(entry, STANDIN_PENDED, link);
        if (!p->held && (!any || p->due < *earliest)) {
            *earliest = p->due;
            any = TRUE;
        }
    }
    return any;
}

/* Runs under the lock: takes a pended request out of the list. FALSE when its
   cancel routine has it already. */
static BOOLEAN Unlink(STANDIN_SHARED* s, STANDIN_PENDED* p)
{
    RemoveEntryList(&p->link);
    p->linked = FALSE;
    --s->pendedCount;
    return IoSetCancelRoutine(p->irp, NULL) != NULL;
}

/* Runs under the lock: the answer of an unlinked pended request, as if it had
   come now, and its log entry updated. */
static void Answer(STANDIN_SHARED* s, STANDIN_PENDED* p, BOOLEAN cancelled)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(p->irp);
    STANDIN_LOG_ENTRY* logged;
    p->done = 0;
    if (cancelled)
        p->status = STATUS_CANCELLED;
    else if (p->refused)
        p->status = STATUS_UNSUCCESSFUL;
    else
        p->status = GateApply(s, stack->FileObject, p->code, (PUCHAR)p->irp->AssociatedIrp.SystemBuffer,
                              stack->Parameters.DeviceIoControl.InputBufferLength,
                              stack->Parameters.DeviceIoControl.OutputBufferLength, &p->done, &p->event);
    if (!NT_SUCCESS(p->status))
        p->done = 0;
    logged = LoggedAt(s, p->sequence);
    if (logged) {
        logged->Status = p->status;
        logged->BytesReturned = p->done;
    }
}

/* Outside the lock: completes an answered request and frees its record. */
void CompletePended(STANDIN_PENDED* p)
{
    PIRP irp = p->irp;
    if (p->event)
        ObDereferenceObject(p->event);
    irp->IoStatus.Status = p->status;
    irp->IoStatus.Information = p->done;
    ExFreePoolWithTag(p, STANDIN_POOL_TAG);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

typedef BOOLEAN (*PEND_FILTER)(const STANDIN_PENDED* p, ULONG_PTR arg, ULONGLONG now);

/* Answers and completes every pended request that `take` selects, oldest
   first, up to `max`. Returns how many. */
static ULONG FinishPended(STANDIN_SHARED* s, PEND_FILTER take, ULONG_PTR arg, ULONG max, BOOLEAN cancel)
{
    LIST_ENTRY finished;
    PLIST_ENTRY entry;
    ULONG count = 0;
    KIRQL irql;
    const ULONGLONG now = Now100ns(s);

    InitializeListHead(&finished);
    KeAcquireSpinLock(&s->lock, &irql);
    entry = s->pended.Flink;
    while (entry != &s->pended && count < max) {
        STANDIN_PENDED* p = CONTAINING_RECORD(entry, STANDIN_PENDED, link);
        entry = entry->Flink;
        if (!take(p, arg, now))
            continue;
        if (!Unlink(s, p)) {
            /* Its cancel routine runs next and finds it unlinked. */
            InitializeListHead(&p->link);
            continue;
        }
        Answer(s, p, cancel);
        InsertTailList(&finished, &p->link);
        ++count;
    }
    KeReleaseSpinLock(&s->lock, irql);

    while (!IsListEmpty(&finished))
        CompletePended(CONTAINING_RECORD(RemoveHeadList(&finished), STANDIN_PENDED, link));
    return count;
}

static BOOLEAN IsDue(const STANDIN_PENDED* p, ULONG_PTR arg, ULONGLONG now)
{
    (void)arg;
    return !p->held && p->due <= now;
}

static BOOLEAN HasCode(const STANDIN_PENDED* p, ULONG_PTR code, ULONGLONG now)
{
    (void)now;
    return code == 0 || p->code == code;
}

static BOOLEAN OfFile(const STANDIN_PENDED* p, ULONG_PTR file, ULONGLONG now)
{
    (void)now;
    return file == 0 || (ULONG_PTR)IoGetCurrentIrpStackLocation(p->irp)->FileObject == file;
}

ULONG ReleasePended(STANDIN_SHARED* s, ULONG code, ULONG max)
{
    return FinishPended(s, HasCode, code, max, FALSE);
}

void CancelPendedOf(STANDIN_SHARED* s, PFILE_OBJECT file)
{
    FinishPended(s, OfFile, (ULONG_PTR)file, STANDIN_ALL, TRUE);
}

/*
 * Under Wine 8 a dispatch routine may return STATUS_PENDING after
 * IoMarkIrpPending and complete the IRP later from another thread or another
 * request, and CancelIoEx reaches the cancel routine (all tried here). Timed
 * requests complete on this thread, not in a timer DPC: Wine's KeSetTimer
 * from inside that timer's own DPC waits for the DPC to end, so a DPC that
 * sets the timer for the next request never returns.
 */
static VOID NTAPI PendWorker(PVOID context)
{
    STANDIN_SHARED* s = (STANDIN_SHARED*)context;
    for (;;) {
        ULONGLONG earliest = 0;
        BOOLEAN timed;
        KIRQL irql;
        KeAcquireSpinLock(&s->lock, &irql);
        if (s->unloading) {
            KeReleaseSpinLock(&s->lock, irql);
            break;
        }
        timed = NextDue(s, &earliest);
        KeReleaseSpinLock(&s->lock, irql);
        if (timed) {
            const ULONGLONG now = Now100ns(s);
            LARGE_INTEGER timeout;
            if (earliest > now) {
                timeout.QuadPart = -(LONGLONG)(earliest - now);
                KeWaitForSingleObject(&s->pendWake, Executive, KernelMode, FALSE, &timeout);
            }
        } else {
            KeWaitForSingleObject(&s->pendWake, Executive, KernelMode, FALSE, NULL);
        }
        FinishPended(s, IsDue, 0, STANDIN_ALL, FALSE);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

static VOID NTAPI CancelPended(PDEVICE_OBJECT device, PIRP irp)
{
    STANDIN_SHARED* s = SharedOf(device);
    STANDIN_PENDED* p = (STANDIN_PENDED*)irp->Tail.Overlay.DriverContext[0];
    KIRQL irql;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&s->lock, &irql);
    if (p->linked) {
        RemoveEntryList(&p->link);
        p->linked = FALSE;
        --s->pendedCount;
    }
    Answer(s, p, TRUE);
    KeReleaseSpinLock(&s->lock, irql);
    CompletePended(p);
}

/* Runs under the lock. Pends the request if a pend fault is armed for it and
   logs it as pended; FALSE leaves it to be answered at once. After TRUE the
   request may complete before this returns, so nobody touches it again; a
   request cancelled already comes back in *cancelled, to complete unlocked. */
BOOLEAN PendIfArmed(STANDIN_SHARED* s, PIRP irp, int slot, BOOLEAN refused, PKEVENT* event,
                    const STANDIN_LOG_ENTRY* arrived, STANDIN_PENDED** cancelled)
{
    STANDIN_PEND_FAULT* fault = &s->pend[slot];
    STANDIN_LOG_ENTRY* logged;
    STANDIN_PENDED* p;
    if (!fault->count)
        return FALSE;
    p = (STANDIN_PENDED*)ExAllocatePoolWithTag(NonPagedPool, sizeof(*p), STANDIN_POOL_TAG);
    if (!p)
        return FALSE; /* answered at once */
    if (fault->count != STANDIN_PEND_EVERY)
        --fault->count;
    RtlZeroMemory(p, sizeof(*p));
    p->irp = irp;
    p->code = arrived->Code;
    p->refused = refused;
    p->held = fault->delayMs == STANDIN_PEND_HOLD;
    p->due = arrived->Time100ns + (ULONGLONG)fault->delayMs * 10000ULL;
    p->sequence = AppendLog(s, arrived, 0, STATUS_PENDING);
    logged = LoggedAt(s, p->sequence);
    if (logged)
        logged->Pended = 1;
    p->event = *event;
    *event = NULL;
    irp->Tail.Overlay.DriverContext[0] = p;
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelPended);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) {
        Answer(s, p, TRUE);
        *cancelled = p;
        return TRUE;
    }
    InsertTailList(&s->pended, &p->link);
    p->linked = TRUE;
    ++s->pendedCount;
    if (!p->held)
        KeSetEvent(&s->pendWake, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

NTSTATUS SharedCreate(STANDIN_SHARED** shared)
{
    OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;
    STANDIN_SHARED* s = (STANDIN_SHARED*)ExAllocatePoolWithTag(NonPagedPool, sizeof(*s), STANDIN_POOL_TAG);
    *shared = NULL;
    if (!s)
        return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(s, sizeof(*s));
    KeInitializeSpinLock(&s->lock);
    KeQueryPerformanceCounter(&s->frequency);
    InitializeListHead(&s->pended);
    KeInitializeEvent(&s->pendWake, SynchronizationEvent, FALSE);

    s->queue = (_PROCESS_INFO*)ExAllocatePoolWithTag(NonPagedPool, STANDIN_QUEUE_CAPACITY * STANDIN_RECORD_SIZE,
                                                     STANDIN_POOL_TAG);
    s->log = (STANDIN_LOG_ENTRY*)ExAllocatePoolWithTag(
        NonPagedPool, STANDIN_LOG_CAPACITY * sizeof(STANDIN_LOG_ENTRY), STANDIN_POOL_TAG);
    if (!s->queue || !s->log) {
        SharedDestroy(s);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&s->pendThread, SYNCHRONIZE, &attributes, NULL, NULL, PendWorker, s);
    if (!NT_SUCCESS(status)) {
        s->pendThread = NULL;
        SharedDestroy(s);
        return status;
    }
    *shared = s;
    return STATUS_SUCCESS;
}

/* After the devices are gone: no request can arrive any more. */
void SharedDestroy(STANDIN_SHARED* s)
{
    if (s->pendThread) {
        KIRQL irql;
        KeAcquireSpinLock(&s->lock, &irql);
        s->unloading = TRUE;
        KeReleaseSpinLock(&s->lock, irql);
        KeSetEvent(&s->pendWake, IO_NO_INCREMENT, FALSE);
        ZwWaitForSingleObject(s->pendThread, FALSE, NULL);
        ZwClose(s->pendThread);
    }
    CancelPendedOf(s, NULL);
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
