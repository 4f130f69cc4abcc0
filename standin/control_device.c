/* The control device: fills the queue, reads the log, arms faults. */
#include "standin_driver.h"

/* How a request's input must look. Our own protocol, so sizes are exact: a
   tool built against another version of a structure is told so. */
typedef enum INPUT_KIND {
    IN_NONE,     /* 0 bytes */
    IN_EXACT,    /* `size` bytes */
    IN_OPTIONAL, /* 0 or `size` bytes */
    IN_RECORDS   /* a whole number of records, at most `size` of them */
} INPUT_KIND;

/* One row of the size table. The unit of `size` depends on `in`: bytes for IN_EXACT and
   IN_OPTIONAL, a number of records for IN_RECORDS, and not looked at for IN_NONE. */
typedef struct CONTROL_SIZES {
    ULONG code;
    INPUT_KIND in;
    ULONG size;
    ULONG leastOut; /* more is fine; what is not written is not returned */
} CONTROL_SIZES;

static const CONTROL_SIZES kControlSizes[] = {
    {STANDIN_IOCTL_QUEUE, IN_RECORDS, STANDIN_QUEUE_CAPACITY, 0},
    {STANDIN_IOCTL_READ_LOG, IN_NONE, 0, sizeof(STANDIN_LOG)},
    {STANDIN_IOCTL_CLEAR_LOG, IN_NONE, 0, 0},
    {STANDIN_IOCTL_REFUSE, IN_EXACT, sizeof(STANDIN_REFUSE), 0},
    {STANDIN_IOCTL_SURPLUS, IN_EXACT, sizeof(STANDIN_SURPLUS), 0},
    {STANDIN_IOCTL_GET_STATE, IN_NONE, 0, sizeof(STANDIN_STATE)},
    {STANDIN_IOCTL_RESET, IN_NONE, 0, 0},
    {STANDIN_IOCTL_WATCH_IDLE, IN_EXACT, sizeof(ULONG), 0},
    {STANDIN_IOCTL_ARRIVE_AFTER_IDLE, IN_RECORDS, STANDIN_LATE_CAPACITY, 0},
    {STANDIN_IOCTL_PEND, IN_EXACT, sizeof(STANDIN_PEND), 0},
    {STANDIN_IOCTL_RELEASE, IN_OPTIONAL, sizeof(STANDIN_RELEASE), 0},
    {STANDIN_IOCTL_UNLOADABLE, IN_EXACT, sizeof(ULONG), 0},
};

/* The row with the request's code decides. Input is judged before output, so a request wrong in
   both gets STATUS_INVALID_PARAMETER, not STATUS_BUFFER_TOO_SMALL. The handlers below rely on this
   check and do not test their sizes again. */
static NTSTATUS CheckSizes(ULONG code, ULONG inSize, ULONG outSize, const void* buffer)
{
    ULONG i;
    for (i = 0; i < sizeof(kControlSizes) / sizeof(kControlSizes[0]); ++i) {
        const CONTROL_SIZES* c = &kControlSizes[i];
        BOOLEAN fits;
        if (c->code != code)
            continue;
        switch (c->in) {
        case IN_NONE:
            fits = inSize == 0;
            break;
        case IN_EXACT:
            fits = inSize == c->size;
            break;
        case IN_OPTIONAL:
            fits = inSize == 0 || inSize == c->size;
            break;
        default:
            /* Zero records pass, as 0 is a multiple of the record size. Bytes left over after the
               last whole record fail, so the handlers' divisions by STANDIN_RECORD_SIZE lose
               nothing. */
            fits = inSize % STANDIN_RECORD_SIZE == 0 && inSize / STANDIN_RECORD_SIZE <= c->size;
            break;
        }
        if (!fits)
            return STATUS_INVALID_PARAMETER;
        if (outSize < c->leastOut)
            return STATUS_BUFFER_TOO_SMALL;
        /* A missing buffer is fine only when both sizes are 0; otherwise the handlers would copy
           from or to null. */
        return (inSize || outSize) && !buffer ? STATUS_INVALID_USER_BUFFER : STATUS_SUCCESS;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

/* Runs under the lock, on a request whose sizes were checked. release[] gets
   event references to drop after unlocking; a watch request brings its new
   event in release[0]. */
static NTSTATUS ControlApply(STANDIN_SHARED* s, ULONG code, PUCHAR buffer, ULONG inSize, ULONG outSize, ULONG* done,
                             PKEVENT release[2])
{
    switch (code) {
    case STANDIN_IOCTL_QUEUE: {
        ULONG count = inSize / STANDIN_RECORD_SIZE;
        /* All or nothing: with 3 places free, a request of 4 records is refused and none of them
           is held. */
        if (count > STANDIN_QUEUE_CAPACITY - s->queued)
            return STATUS_INSUFFICIENT_RESOURCES;
        Hold(s, buffer, count);
        /* An empty queue request still signals: a wake-up with nothing held. */
        SignalEvent(s);
        return STATUS_SUCCESS;
    }
    case STANDIN_IOCTL_READ_LOG: {
        STANDIN_LOG header;
        /* CheckSizes has ensured outSize >= sizeof(header), so the subtraction cannot wrap. The
           division drops space too small for a whole entry. With space for 2 entries and 5 held,
           the caller gets Count 2 and Held 5, and can tell that its buffer was too short. */
        ULONG room = (outSize - sizeof(header)) / sizeof(STANDIN_LOG_ENTRY);
        header.Count = room < s->logHeld ? room : s->logHeld;
        header.Held = s->logHeld;
        header.Dropped = s->logDropped;
        RtlCopyMemory(buffer, &header, sizeof(header));
        /* Copies from the start of the log and removes nothing: a second read returns the same
           entries again until the log is cleared or reset. */
        RtlCopyMemory(buffer + sizeof(header), s->log, header.Count * sizeof(STANDIN_LOG_ENTRY));
        *done = sizeof(header) + header.Count * sizeof(STANDIN_LOG_ENTRY);
        return STATUS_SUCCESS;
    }
    case STANDIN_IOCTL_CLEAR_LOG:
        s->logHeld = 0;
        s->logDropped = 0;
        return STATUS_SUCCESS;
    case STANDIN_IOCTL_REFUSE: {
        STANDIN_REFUSE refuse;
        int slot;
        RtlCopyMemory(&refuse, buffer, sizeof(refuse));
        slot = GateSlot(refuse.Code);
        /* The slot is used as an array index next, so a negative one must be turned away here. */
        if (slot < 0)
            return STATUS_INVALID_PARAMETER;
        /* Replaces what an earlier request left for this slot; counts do not add up. */
        s->refuse[slot] = refuse.Count;
        return STATUS_SUCCESS;
    }
    case STANDIN_IOCTL_SURPLUS: {
        STANDIN_SURPLUS surplus;
        RtlCopyMemory(&surplus, buffer, sizeof(surplus));
        /* The partial piece must stay shorter than one record, at most STANDIN_RECORD_SIZE - 1
           bytes. */
        if (surplus.PartialBytes >= STANDIN_RECORD_SIZE)
            return STATUS_INVALID_PARAMETER;
        s->surplus = surplus;
        return STATUS_SUCCESS;
    }
    case STANDIN_IOCTL_PEND: {
        STANDIN_PEND pend;
        int slot;
        RtlCopyMemory(&pend, buffer, sizeof(pend));
        slot = GateSlot(pend.Code);
        /* STANDIN_PEND_HOLD is let through separately from the limit on real delays. Both fields
           are checked before either is stored, so a refused request leaves the earlier setting
           intact. */
        if (slot < 0 || (pend.DelayMs > STANDIN_PEND_DELAY_MAX && pend.DelayMs != STANDIN_PEND_HOLD))
            return STATUS_INVALID_PARAMETER;
        s->pend[slot].count = pend.Count;
        s->pend[slot].delayMs = pend.DelayMs;
        return STATUS_SUCCESS;
    }
    case STANDIN_IOCTL_GET_STATE: {
        STANDIN_STATE state;
        state.Queued = s->queued;
        state.EventRegistered = s->event != NULL;
        /* KeReadStateEvent only reads the event and does not reset it, so asking for the state
           consumes no wake-up. */
        state.EventSignalled = s->event ? KeReadStateEvent(s->event) != 0 : 0;
        state.OpenHandles = s->openHandles;
        state.StopCount = s->stopCount;
        state.Pended = PendedCount(s);
        state.PoolType = (ULONG)StandinNonPagedPool;
        state.HostProcessId = StandinHostProcessId;
        RtlCopyMemory(buffer, &state, sizeof(state));
        *done = sizeof(state);
        return STATUS_SUCCESS;
    }
    case STANDIN_IOCTL_RESET:
        /* openHandles is left alone: it counts handles that are still open, and their closing will
           decrement it. */
        s->queueHead = 0;
        s->queued = 0;
        s->logHeld = 0;
        s->logDropped = 0;
        RtlZeroMemory(s->refuse, sizeof(s->refuse));
        RtlZeroMemory(s->pend, sizeof(s->pend));
        RtlZeroMemory(&s->surplus, sizeof(s->surplus));
        s->partialArmed = FALSE;
        s->stopCount = 0;
        /* The references move to release[] before the pointers are cleared, so the caller can
           still drop them once the lock is free. */
        release[0] = s->event;
        s->event = NULL;
        s->registrant = NULL;
        release[1] = s->idleWatch;
        s->idleWatch = NULL;
        s->lateCount = 0;
        return STATUS_SUCCESS;
    case STANDIN_IOCTL_ARRIVE_AFTER_IDLE:
        /* Replaces the earlier list instead of extending it; an empty request leaves lateCount at
           0 and so withdraws it. */
        RtlCopyMemory(s->late, buffer, inSize);
        s->lateCount = inSize / STANDIN_RECORD_SIZE;
        return STATUS_SUCCESS;
    case STANDIN_IOCTL_WATCH_IDLE: {
        /* A swap: the new event goes in and the old one goes out through release[0] for the caller
           to dereference. When release[0] came in null, this ends the watch. */
        PKEVENT previous = s->idleWatch;
        s->idleWatch = release[0];
        release[0] = previous;
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

/* Completes pended gate requests now; they complete outside the lock. */
static NTSTATUS Release(STANDIN_SHARED* s, PUCHAR buffer, ULONG inSize, ULONG outSize, ULONG* done)
{
    /* These defaults stand when the request has no input: code 0 selects no particular gate
       request, and STANDIN_ALL sets the maximum. */
    STANDIN_RELEASE which = {0, STANDIN_ALL};
    ULONG count;
    if (inSize)
        RtlCopyMemory(&which, buffer, sizeof(which));
    if (which.Code && GateSlot(which.Code) < 0)
        return STATUS_INVALID_PARAMETER;
    count = ReleasePended(s, which.Code, which.Max);
    /* The count is optional. With a smaller output buffer the requests are still released, and
       `done` stays 0. */
    if (outSize >= sizeof(count)) {
        RtlCopyMemory(buffer, &count, sizeof(count));
        *done = sizeof(count);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ControlDeviceControl(STANDIN_SHARED* s, PIRP irp, PIO_STACK_LOCATION stack)
{
    const ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    PUCHAR buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    ULONG done = 0;
    PKEVENT release[2] = {NULL, NULL};
    KIRQL irql;
    NTSTATUS status = CheckSizes(code, inSize, outSize, buffer);
    int i;

    if (NT_SUCCESS(status) && code == STANDIN_IOCTL_RELEASE) {
        status = Release(s, buffer, inSize, outSize, &done);
        irp->IoStatus.Information = done;
        return status;
    }
    if (NT_SUCCESS(status) && code == STANDIN_IOCTL_UNLOADABLE) {
        ULONG unloadable;
        RtlCopyMemory(&unloadable, buffer, sizeof(unloadable));
        SetUnloadable(s->control->DriverObject, unloadable != 0);
        return STATUS_SUCCESS;
    }
    /* As with the gate's registration: in the caller's context, outside the lock. */
    if (NT_SUCCESS(status) && code == STANDIN_IOCTL_WATCH_IDLE) {
        ULONG handleValue;
        RtlCopyMemory(&handleValue, buffer, sizeof(handleValue));
        if (handleValue)
            status = ReferenceClientEvent(handleValue, irp->RequestorMode, &release[0]);
    }
    if (NT_SUCCESS(status)) {
        KeAcquireSpinLock(&s->lock, &irql);
        status = ControlApply(s, code, buffer, inSize, outSize, &done, release);
        KeReleaseSpinLock(&s->lock, irql);
    }
    /* After the pend faults are cleared: a request that arrives meanwhile is
       answered at once, so none outlives the reset. */
    if (NT_SUCCESS(status) && code == STANDIN_IOCTL_RESET) {
        CancelPendedOf(s, NULL);
        SetUnloadable(s->control->DriverObject, TRUE);
    }
    for (i = 0; i < 2; ++i)
        if (release[i])
            ObDereferenceObject(release[i]);
    irp->IoStatus.Information = NT_SUCCESS(status) ? done : 0;
    return status;
}
