/* Gate requests answered STATUS_PENDING, and how they complete. */
#include "standin_driver.h"

static DRIVER_CANCEL CancelPended;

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
VOID NTAPI PendWorker(PVOID context)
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

