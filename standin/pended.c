/*
 * Gate requests answered STATUS_PENDING, and how they complete. Above the
 * shared state, below the devices. The requests wait in a cancel-safe queue
 * (csq.c), which settles the races between completing a request and its
 * cancellation: whoever takes a request out of the queue completes it, and a
 * request whose cancellation has begun is left to that.
 *
 * Locks: the shared state's lock is taken first, the queue's inside it. A
 * request is answered under the shared state's lock in the same hold that
 * takes it out of the queue, so answers keep the queue's order.
 */
#include "standin_driver.h"

static STANDIN_PEND_QUEUE* QueueOf(PIO_CSQ csq)
{
    return CONTAINING_RECORD(csq, STANDIN_PEND_QUEUE, csq);
}
static STANDIN_PENDED* PendedOf(PIRP irp)
{
    return (STANDIN_PENDED*)irp->Tail.Overlay.DriverContext[0];
}

typedef BOOLEAN (*PEND_FILTER)(const STANDIN_PENDED* p, ULONG_PTR arg, ULONGLONG now);

/* What IoCsqRemoveNextIrp is to look for. */
typedef struct PEEK {
    PEND_FILTER take;
    ULONG_PTR arg;
    ULONGLONG now;
} PEEK;

static VOID NTAPI QueueInsert(PIO_CSQ csq, PIRP irp)
{
    STANDIN_PEND_QUEUE* q = QueueOf(csq);
    InsertTailList(&q->list, &PendedOf(irp)->link);
    ++q->count;
}

static VOID NTAPI QueueRemove(PIO_CSQ csq, PIRP irp)
{
    RemoveEntryList(&PendedOf(irp)->link);
    --QueueOf(csq)->count;
}

/* The first request after `irp` (from the oldest when NULL) that the peek selects. */
static PIRP NTAPI QueuePeek(PIO_CSQ csq, PIRP irp, PVOID context)
{
    STANDIN_PEND_QUEUE* q = QueueOf(csq);
    const PEEK* peek = (const PEEK*)context;
    PLIST_ENTRY entry = irp ? PendedOf(irp)->link.Flink : q->list.Flink;
    for (; entry != &q->list; entry = entry->Flink) {
        STANDIN_PENDED* p = CONTAINING_RECORD(entry, STANDIN_PENDED, link);
        if (!peek || peek->take(p, peek->arg, peek->now))
            return p->irp;
    }
    return NULL;
}

static VOID NTAPI QueueLock(PIO_CSQ csq, PKIRQL irql)
{
    KeAcquireSpinLock(&QueueOf(csq)->lock, irql);
}
static VOID NTAPI QueueUnlock(PIO_CSQ csq, KIRQL irql)
{
    KeReleaseSpinLock(&QueueOf(csq)->lock, irql);
}

/* Runs under the shared state's lock: the answer of a request out of the
   queue, as if it had come now, and its log entry updated. */
static void Answer(STANDIN_SHARED* s, STANDIN_PENDED* p, BOOLEAN cancelled)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(p->irp);
    const BOOLEAN fromRegistrant = IsRegistrant(s, stack->FileObject);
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
        logged->FromRegistrant = fromRegistrant;
    }
}

/* Outside the locks: completes an answered request and frees its record. */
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

/* The queue calls this once a cancelled request is out of it. During our own
   insert it runs on the inserting thread, which holds the shared state's
   lock; that thread then answers it. */
static VOID NTAPI QueueCancelled(PIO_CSQ csq, PIRP irp)
{
    STANDIN_SHARED* s = QueueOf(csq)->shared;
    STANDIN_PENDED* p = PendedOf(irp);
    KIRQL irql;
    if (p->inserter == KeGetCurrentThread()) {
        p->cancelledOnInsert = TRUE;
        return;
    }
    KeAcquireSpinLock(&s->lock, &irql);
    Answer(s, p, TRUE);
    KeReleaseSpinLock(&s->lock, irql);
    CompletePended(p);
}

/* Answers and completes every pended request that `take` selects, oldest
   first, up to `max`. Returns how many. */
static ULONG FinishPended(STANDIN_SHARED* s, PEND_FILTER take, ULONG_PTR arg, ULONG max, BOOLEAN cancel)
{
    LIST_ENTRY finished;
    ULONG count = 0;
    KIRQL irql;
    PEEK peek;
    PIRP irp;

    peek.take = take;
    peek.arg = arg;
    peek.now = Now100ns(s);
    InitializeListHead(&finished);
    KeAcquireSpinLock(&s->lock, &irql);
    while (count < max && (irp = StandinCsqRemoveNextIrp(&s->pending.csq, &peek)) != NULL) {
        STANDIN_PENDED* p = PendedOf(irp);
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

ULONG PendedCount(STANDIN_SHARED* s)
{
    KIRQL irql;
    ULONG count;
    KeAcquireSpinLock(&s->pending.lock, &irql);
    count = s->pending.count;
    KeReleaseSpinLock(&s->pending.lock, irql);
    return count;
}

/* Under the queue's lock: when the earliest timed request is due; FALSE when none is. */
static BOOLEAN NextDue(STANDIN_PEND_QUEUE* q, ULONGLONG* earliest)
{
    PLIST_ENTRY entry;
    BOOLEAN any = FALSE;
    for (entry = q->list.Flink; entry != &q->list; entry = entry->Flink) {
        STANDIN_PENDED* p = CONTAINING_RECORD(entry, STANDIN_PENDED, link);
        if (!p->held && (!any || p->due < *earliest)) {
            *earliest = p->due;
            any = TRUE;
        }
    }
    return any;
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
    STANDIN_PEND_QUEUE* q = &s->pending;
    for (;;) {
        ULONGLONG earliest = 0;
        BOOLEAN timed;
        KIRQL irql;
        KeAcquireSpinLock(&q->lock, &irql);
        if (q->unloading) {
            KeReleaseSpinLock(&q->lock, irql);
            break;
        }
        timed = NextDue(q, &earliest);
        KeReleaseSpinLock(&q->lock, irql);
        if (timed) {
            const ULONGLONG now = Now100ns(s);
            LARGE_INTEGER timeout;
            if (earliest > now) {
                timeout.QuadPart = -(LONGLONG)(earliest - now);
                KeWaitForSingleObject(&q->wake, Executive, KernelMode, FALSE, &timeout);
            }
        } else {
            KeWaitForSingleObject(&q->wake, Executive, KernelMode, FALSE, NULL);
        }
        FinishPended(s, IsDue, 0, STANDIN_ALL, FALSE);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

NTSTATUS PendedStart(STANDIN_SHARED* s)
{
    STANDIN_PEND_QUEUE* q = &s->pending;
    OBJECT_ATTRIBUTES attributes;
    NTSTATUS status;
    q->shared = s;
    KeInitializeSpinLock(&q->lock);
    InitializeListHead(&q->list);
    KeInitializeEvent(&q->wake, SynchronizationEvent, FALSE);
    status = StandinCsqInitialize(&q->csq, QueueInsert, QueueRemove, QueuePeek, QueueLock, QueueUnlock, QueueCancelled);
    if (!NT_SUCCESS(status))
        return status;
    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    status = PsCreateSystemThread(&q->worker, SYNCHRONIZE, &attributes, NULL, NULL, PendWorker, s);
    if (!NT_SUCCESS(status))
        q->worker = NULL;
    return status;
}

/* After the devices are gone: no request can arrive any more. */
void PendedStop(STANDIN_SHARED* s)
{
    STANDIN_PEND_QUEUE* q = &s->pending;
    if (q->worker) {
        KIRQL irql;
        KeAcquireSpinLock(&q->lock, &irql);
        q->unloading = TRUE;
        KeReleaseSpinLock(&q->lock, irql);
        KeSetEvent(&q->wake, IO_NO_INCREMENT, FALSE);
        ZwWaitForSingleObject(q->worker, FALSE, NULL);
        ZwClose(q->worker);
        q->worker = NULL;
    }
    CancelPendedOf(s, NULL);
}

/* Runs under the shared state's lock. Pends the request if a pend fault is
   armed for it and logs it as pended; FALSE leaves it to be answered at once.
   After TRUE the request may complete as soon as the lock is released, so
   nobody touches it again; a request cancelled already comes back in
   *cancelled, answered, to complete unlocked. */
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
    InterlockedExchangePointer((PVOID*)&p->inserter, KeGetCurrentThread());
    StandinCsqInsertIrp(&s->pending.csq, irp, &p->context);
    InterlockedExchangePointer((PVOID*)&p->inserter, NULL);
    if (p->cancelledOnInsert) {
        Answer(s, p, TRUE);
        *cancelled = p;
        return TRUE;
    }
    if (!p->held)
        KeSetEvent(&s->pending.wake, IO_NO_INCREMENT, FALSE);
    return TRUE;
}
