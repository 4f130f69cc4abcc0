/*
 * Stand-in for the gate driver. The gate device \Device\korvel answers the
 * seven gate requests from a queue of held processes; the control device
 * \Device\korvelctl fills that queue, reads the log of every gate request and
 * arms faults. Nothing here gates real processes.
 */
#define OSTREL_KERNEL_MODE
/* mingw's declaration of this data import crashes winedevice; ours is below. */
#define ExEventObjectType standin_mingw_ExEventObjectType
#include <ntddk.h>
#undef ExEventObjectType

#include "gate_protocol.h"
#include "ostrel.h"
#include "standin_control.h"

__declspec(dllimport) extern POBJECT_TYPE ExEventObjectType;

/* Missing from mingw's ntddk.h (ntifs.h has it). */
NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);

/* Missing from mingw's ntddk.h. */
NTSYSAPI NTSTATUS NTAPI ZwDuplicateObject(HANDLE SourceProcessHandle, HANDLE SourceHandle,
                                          HANDLE TargetProcessHandle, PHANDLE TargetHandle,
                                          ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                                          ULONG Options);

#define RECORD_SIZE ((ULONG)sizeof(_PROCESS_INFO))
#define GATE_CODES 8 /* functions 0x801..0x808; 0x802 is not a gate request */
#define POOL_TAG 0x7473724BUL /* "Krst" in pool dumps */

/*
 * Under Wine 8 a dispatch routine may return STATUS_PENDING after
 * IoMarkIrpPending and complete the IRP later from another thread or another
 * request, and CancelIoEx reaches the cancel routine (all tried here). Timed
 * requests complete on a thread of our own, not in a timer DPC: Wine's
 * KeSetTimer from inside that timer's own DPC waits for the DPC to end, so a
 * DPC that sets the timer for the next request never returns.
 */
typedef struct STANDIN_PENDED {
    LIST_ENTRY link;
    BOOLEAN linked;  /* in g.pended; whoever unlinks it completes it */
    BOOLEAN held;    /* until released, not timed */
    BOOLEAN refused;
    PIRP irp;
    ULONG code;
    ULONG sequence;  /* of its log entry */
    ULONGLONG due;   /* 100 ns on the performance counter */
    PKEVENT event;   /* a registration's event, referenced on arrival */
    NTSTATUS status;
    ULONG done;
} STANDIN_PENDED;

typedef struct STANDIN_PEND_FAULT {
    ULONG count;
    ULONG delayMs;
} STANDIN_PEND_FAULT;

typedef struct STANDIN_DRIVER {
    KSPIN_LOCK lock;
    PDEVICE_OBJECT gate;
    PDEVICE_OBJECT ctl;

    _PROCESS_INFO* queue; /* ring of STANDIN_QUEUE_CAPACITY records */
    ULONG queueHead;
    ULONG queued;

    STANDIN_LOG_ENTRY* log; /* STANDIN_LOG_CAPACITY entries, oldest first */
    ULONG logHeld;
    ULONG logDropped;
    ULONG nextSequence;

    ULONG refuse[GATE_CODES];
    STANDIN_PEND_FAULT pend[GATE_CODES];
    LIST_ENTRY pended; /* STANDIN_PENDED, oldest first */
    ULONG pendedCount;
    KEVENT pendWake;   /* a timed request was pended, or the driver unloads */
    HANDLE pendThread; /* completes timed requests when due */
    BOOLEAN unloading;

    STANDIN_SURPLUS surplus; /* Times counts down with each count answer */
    BOOLEAN partialArmed;    /* the last count answer carried a surplus */
    ULONG armedPartial;

    PKEVENT event; /* referenced client event, or NULL */
    PKEVENT idleWatch; /* set on every count answer of 0, or NULL */
    _PROCESS_INFO late[STANDIN_LATE_CAPACITY]; /* held while the next 0 is answered */
    ULONG lateCount;
    LARGE_INTEGER frequency; /* of the performance counter */
    ULONG openHandles;
    ULONG stopCount;
} STANDIN_DRIVER;

static STANDIN_DRIVER g;

/* Index of a gate code in g.refuse, or -1 for anything else. */
static int GateSlot(ULONG code)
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

static void SignalEvent(void)
{
    if (g.event)
        KeSetEvent(g.event, IO_NO_INCREMENT, FALSE);
}

/* Whole seconds and the remainder apart, so that the product cannot overflow. */
static ULONGLONG To100ns(LARGE_INTEGER counter)
{
    const ULONGLONG ticks = (ULONGLONG)counter.QuadPart;
    const ULONGLONG frequency = (ULONGLONG)g.frequency.QuadPart;
    if (frequency == 10000000ULL)
        return ticks;
    return ticks / frequency * 10000000ULL + ticks % frequency * 10000000ULL / frequency;
}

/* Returns the entry's sequence number, 0 when the log was full. */
static ULONG AppendLog(ULONG code, ULONG input, ULONG inSize, ULONG outSize, ULONG done,
                       NTSTATUS status, ULONG pid, ULONGLONG arrival)
{
    STANDIN_LOG_ENTRY* e;
    if (g.logHeld == STANDIN_LOG_CAPACITY) {
        ++g.logDropped;
        return 0;
    }
    e = &g.log[g.logHeld++];
    RtlZeroMemory(e, sizeof(*e));
    e->Sequence = ++g.nextSequence;
    e->Code = code;
    e->Input = input;
    e->InputSize = inSize;
    e->OutputSize = outSize;
    e->BytesReturned = done;
    e->Status = status;
    e->ClientPid = pid;
    e->Time100ns = arrival;
    return e->Sequence;
}

/* A pended request's entry, unless the log was cleared since it arrived. */
static STANDIN_LOG_ENTRY* LoggedAt(ULONG sequence)
{
    ULONG first;
    if (!g.logHeld || !sequence)
        return NULL;
    first = g.log[0].Sequence;
    if (sequence < first || sequence - first >= g.logHeld)
        return NULL;
    return &g.log[sequence - first];
}

/*
 * The client's handle value means nothing in our process: duplicate it out of
 * the client (the caller of this request) and keep a reference to the event.
 */
static NTSTATUS BindClientEvent(ULONG handleValue, ULONG pid, PKEVENT* event)
{
    OBJECT_ATTRIBUTES attributes;
    CLIENT_ID client;
    HANDLE hProcess = NULL;
    HANDLE hLocal = NULL;
    PVOID object = NULL;
    NTSTATUS status;

    InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
    client.UniqueProcess = (HANDLE)(ULONG_PTR)pid;
    client.UniqueThread = NULL;
    status = ZwOpenProcess(&hProcess, PROCESS_DUP_HANDLE, &attributes, &client);
    if (!NT_SUCCESS(status))
        return status;

    status = ZwDuplicateObject(hProcess, (HANDLE)(ULONG_PTR)handleValue, NtCurrentProcess(), &hLocal,
                               0, OBJ_KERNEL_HANDLE, DUPLICATE_SAME_ACCESS);
    ZwClose(hProcess);
    if (!NT_SUCCESS(status))
        return status;

    status = ObReferenceObjectByHandle(hLocal, EVENT_MODIFY_STATE, ExEventObjectType, KernelMode, &object, NULL);
    ZwClose(hLocal);
    if (!NT_SUCCESS(status))
        return status;
    *event = (PKEVENT)object;
    return STATUS_SUCCESS;
}

static void ClearQueue(void)
{
    g.queueHead = 0;
    g.queued = 0;
}

static _PROCESS_INFO* QueuedAt(ULONG i)
{
    return &g.queue[(g.queueHead + i) % STANDIN_QUEUE_CAPACITY];
}

/* Appends records to the queue; the caller has made room for them. */
static void Hold(const UCHAR* records, ULONG count)
{
    ULONG i;
    for (i = 0; i < count; ++i)
        RtlCopyMemory(QueuedAt(g.queued + i), records + i * RECORD_SIZE, RECORD_SIZE);
    g.queued += count;
}

/* Runs under g.lock. *release gets an event reference to drop after unlocking. */
static NTSTATUS GateApply(ULONG code, PUCHAR buffer, ULONG inSize, ULONG outSize, ULONG* done,
                          PKEVENT* release)
{
    switch (code) {
    case IOCTL_REGISTER_EVENT: {
        PKEVENT previous = g.event;
        g.event = *release;
        *release = previous;
        if (g.queued)
            SignalEvent();
        return STATUS_SUCCESS;
    }
    case IOCTL_GET_DISPATCH_COUNT: {
        ULONG count = g.queued;
        if (outSize < sizeof(ULONG))
            return STATUS_BUFFER_TOO_SMALL;
        g.partialArmed = FALSE;
        if (g.surplus.Times) {
            --g.surplus.Times;
            /* Saturates: huge answers are how a client's buffer arithmetic is tried. */
            count = g.surplus.ExtraRecords > 0xFFFFFFFFUL - count ? 0xFFFFFFFFUL : count + g.surplus.ExtraRecords;
            g.partialArmed = TRUE;
            g.armedPartial = g.surplus.PartialBytes;
        }
        RtlCopyMemory(buffer, &count, sizeof(count));
        *done = sizeof(count);
        if (count == 0 && g.idleWatch)
            KeSetEvent(g.idleWatch, IO_NO_INCREMENT, FALSE);
        if (count == 0 && g.lateCount) {
            ULONG room = STANDIN_QUEUE_CAPACITY - g.queued;
            Hold((const UCHAR*)g.late, g.lateCount < room ? g.lateCount : room);
            g.lateCount = 0;
            SignalEvent();
        }
        return STATUS_SUCCESS;
    }
    case IOCTL_GET_GRAY_LIST: {
        ULONG whole = outSize / RECORD_SIZE;
        ULONG i;
        if (whole > g.queued)
            whole = g.queued;
        for (i = 0; i < whole; ++i)
            RtlCopyMemory(buffer + i * RECORD_SIZE, QueuedAt(i), RECORD_SIZE);
        g.queueHead = (g.queueHead + whole) % STANDIN_QUEUE_CAPACITY;
        g.queued -= whole;
        *done = whole * RECORD_SIZE;
        if (g.partialArmed && g.armedPartial && outSize - *done >= g.armedPartial) {
            RtlZeroMemory(buffer + *done, g.armedPartial);
            *done += g.armedPartial;
        }
        g.partialArmed = FALSE;
        return STATUS_SUCCESS;
    }
    case IOCTL_ALLOW_PROCESS:
    case IOCTL_DENY_PROCESS:
        return inSize < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS;
    case IOCTL_DISPATCH_DONE:
        return STATUS_SUCCESS;
    case IOCTL_STOP_MONITORING:
        ++g.stopCount;
        *release = g.event;
        g.event = NULL;
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

static ULONGLONG Now100ns(void)
{
    return To100ns(KeQueryPerformanceCounter(NULL));
}

/* Runs under g.lock: when the earliest timed request is due; FALSE when none is. */
static BOOLEAN NextDue(ULONGLONG* earliest)
{
    PLIST_ENTRY entry;
    BOOLEAN any = FALSE;
    for (entry = g.pended.Flink; entry != &g.pended; entry = entry->Flink) {
        STANDIN_PENDED* p = CONTAINING_RECORD(entry, STANDIN_PENDED, link);
        if (!p->held && (!any || p->due < *earliest)) {
            *earliest = p->due;
            any = TRUE;
        }
    }
    return any;
}

/* Runs under g.lock: takes a pended request out of the list. FALSE when its
   cancel routine has it already. */
static BOOLEAN Unlink(STANDIN_PENDED* p)
{
    RemoveEntryList(&p->link);
    p->linked = FALSE;
    --g.pendedCount;
    return IoSetCancelRoutine(p->irp, NULL) != NULL;
}

/* Runs under g.lock: the answer of an unlinked pended request, as if it had
   come now, and its log entry updated. */
static void Answer(STANDIN_PENDED* p, BOOLEAN cancelled)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(p->irp);
    STANDIN_LOG_ENTRY* logged;
    p->done = 0;
    if (cancelled)
        p->status = STATUS_CANCELLED;
    else if (p->refused)
        p->status = STATUS_UNSUCCESSFUL;
    else
        p->status = GateApply(p->code, (PUCHAR)p->irp->AssociatedIrp.SystemBuffer,
                              stack->Parameters.DeviceIoControl.InputBufferLength,
                              stack->Parameters.DeviceIoControl.OutputBufferLength, &p->done, &p->event);
    if (!NT_SUCCESS(p->status))
        p->done = 0;
    logged = LoggedAt(p->sequence);
    if (logged) {
        logged->Status = p->status;
        logged->BytesReturned = p->done;
    }
}

/* Outside the lock: completes an answered request and frees its record. */
static void CompletePended(STANDIN_PENDED* p)
{
    PIRP irp = p->irp;
    if (p->event)
        ObDereferenceObject(p->event);
    irp->IoStatus.Status = p->status;
    irp->IoStatus.Information = p->done;
    ExFreePoolWithTag(p, POOL_TAG);
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

/* Answers and completes every pended request that `take` selects, oldest
   first, up to `max`. Returns how many. */
typedef BOOLEAN (*PEND_FILTER)(const STANDIN_PENDED* p, ULONG_PTR arg, ULONGLONG now);

static ULONG FinishPended(PEND_FILTER take, ULONG_PTR arg, ULONG max, BOOLEAN cancel)
{
    LIST_ENTRY finished;
    PLIST_ENTRY entry;
    ULONG count = 0;
    KIRQL irql;
    ULONGLONG now = Now100ns();

    InitializeListHead(&finished);
    KeAcquireSpinLock(&g.lock, &irql);
    entry = g.pended.Flink;
    while (entry != &g.pended && count < max) {
        STANDIN_PENDED* p = CONTAINING_RECORD(entry, STANDIN_PENDED, link);
        entry = entry->Flink;
        if (!take(p, arg, now))
            continue;
        if (!Unlink(p)) {
            /* Its cancel routine runs next and finds it unlinked. */
            InitializeListHead(&p->link);
            continue;
        }
        Answer(p, cancel);
        InsertTailList(&finished, &p->link);
        ++count;
    }
    KeReleaseSpinLock(&g.lock, irql);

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
    return (ULONG_PTR)IoGetCurrentIrpStackLocation(p->irp)->FileObject == file;
}

static VOID NTAPI PendWorker(PVOID context)
{
    (void)context;
    for (;;) {
        ULONGLONG earliest = 0;
        BOOLEAN timed;
        KIRQL irql;
        KeAcquireSpinLock(&g.lock, &irql);
        if (g.unloading) {
            KeReleaseSpinLock(&g.lock, irql);
            break;
        }
        timed = NextDue(&earliest);
        KeReleaseSpinLock(&g.lock, irql);
        if (timed) {
            const ULONGLONG now = Now100ns();
            LARGE_INTEGER timeout;
            if (earliest > now) {
                timeout.QuadPart = -(LONGLONG)(earliest - now);
                KeWaitForSingleObject(&g.pendWake, Executive, KernelMode, FALSE, &timeout);
            }
        } else {
            KeWaitForSingleObject(&g.pendWake, Executive, KernelMode, FALSE, NULL);
        }
        FinishPended(IsDue, 0, 0xFFFFFFFFUL, FALSE);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

static VOID NTAPI CancelPended(PDEVICE_OBJECT device, PIRP irp)
{
    STANDIN_PENDED* p = (STANDIN_PENDED*)irp->Tail.Overlay.DriverContext[0];
    KIRQL irql;
    (void)device;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    KeAcquireSpinLock(&g.lock, &irql);
    if (p->linked) {
        RemoveEntryList(&p->link);
        p->linked = FALSE;
        --g.pendedCount;
    }
    Answer(p, TRUE);
    KeReleaseSpinLock(&g.lock, irql);
    CompletePended(p);
}

/* Runs under g.lock. Pends the request if a pend fault is armed for it and
   logs it as pended; FALSE leaves it to be answered at once. After TRUE the
   request may complete before this returns, so nobody touches it again; a
   request cancelled already comes back in *cancelled, to complete unlocked. */
static BOOLEAN PendIfArmed(PIRP irp, int slot, BOOLEAN refused, PKEVENT* event, const STANDIN_LOG_ENTRY* arrived,
                           STANDIN_PENDED** cancelled)
{
    STANDIN_PEND_FAULT* fault = &g.pend[slot];
    STANDIN_LOG_ENTRY* logged;
    STANDIN_PENDED* p;
    if (!fault->count)
        return FALSE;
    p = (STANDIN_PENDED*)ExAllocatePoolWithTag(NonPagedPool, sizeof(*p), POOL_TAG);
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
    p->sequence = AppendLog(arrived->Code, arrived->Input, arrived->InputSize, arrived->OutputSize, 0,
                            STATUS_PENDING, arrived->ClientPid, arrived->Time100ns);
    logged = LoggedAt(p->sequence);
    if (logged)
        logged->Pended = 1;
    p->event = *event;
    *event = NULL;
    irp->Tail.Overlay.DriverContext[0] = p;
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, CancelPended);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) {
        Answer(p, TRUE);
        *cancelled = p;
        return TRUE;
    }
    InsertTailList(&g.pended, &p->link);
    p->linked = TRUE;
    ++g.pendedCount;
    if (!p->held)
        KeSetEvent(&g.pendWake, IO_NO_INCREMENT, FALSE);
    return TRUE;
}

static NTSTATUS GateControl(PIRP irp, PIO_STACK_LOCATION stack)
{
    /* First, so that the log shows when the request came, not how long we took. */
    const ULONGLONG arrival = Now100ns();
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    ULONG pid = (ULONG)(ULONG_PTR)PsGetCurrentProcessId();
    ULONG input = 0;
    ULONG done = 0;
    PKEVENT release = NULL;
    KIRQL irql;
    NTSTATUS status = STATUS_SUCCESS;
    BOOLEAN refused = FALSE;
    STANDIN_PENDED* cancelled = NULL;
    int slot = GateSlot(code);

    /* Input and output share the buffer: read the input before answering. */
    if (inSize >= sizeof(input) && buffer)
        RtlCopyMemory(&input, buffer, sizeof(input));
    if ((inSize || outSize) && !buffer)
        status = STATUS_INVALID_USER_BUFFER;

    if (NT_SUCCESS(status) && slot < 0)
        status = STATUS_INVALID_DEVICE_REQUEST;

    if (NT_SUCCESS(status)) {
        KeAcquireSpinLock(&g.lock, &irql);
        if (g.refuse[slot]) {
            --g.refuse[slot];
            refused = TRUE;
        }
        KeReleaseSpinLock(&g.lock, irql);
    }

    /* Opening the client's process cannot happen under the spin lock. */
    if (NT_SUCCESS(status) && !refused && code == IOCTL_REGISTER_EVENT)
        status = inSize < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : BindClientEvent(input, pid, &release);

    KeAcquireSpinLock(&g.lock, &irql);
    if (NT_SUCCESS(status)) {
        STANDIN_LOG_ENTRY arrived;
        RtlZeroMemory(&arrived, sizeof(arrived));
        arrived.Code = code;
        arrived.Input = input;
        arrived.InputSize = inSize;
        arrived.OutputSize = outSize;
        arrived.ClientPid = pid;
        arrived.Time100ns = arrival;
        if (PendIfArmed(irp, slot, refused, &release, &arrived, &cancelled)) {
            KeReleaseSpinLock(&g.lock, irql);
            if (cancelled)
                CompletePended(cancelled);
            return STATUS_PENDING;
        }
    }
    if (NT_SUCCESS(status) && refused)
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status))
        status = GateApply(code, buffer, inSize, outSize, &done, &release);
    if (!NT_SUCCESS(status))
        done = 0;
    AppendLog(code, input, inSize, outSize, done, status, pid, arrival);
    KeReleaseSpinLock(&g.lock, irql);

    if (release)
        ObDereferenceObject(release);
    irp->IoStatus.Information = done;
    return status;
}

/* Runs under g.lock. release[] gets event references to drop after unlocking;
   a watch request brings its new event in release[0]. */
static NTSTATUS CtlApply(ULONG code, PUCHAR buffer, ULONG inSize, ULONG outSize, ULONG* done,
                         PKEVENT release[2])
{
    switch (code) {
    case STANDIN_IOCTL_QUEUE: {
        ULONG count = inSize / RECORD_SIZE;
        if (inSize % RECORD_SIZE)
            return STATUS_INVALID_PARAMETER;
        if (count > STANDIN_QUEUE_CAPACITY - g.queued)
            return STATUS_INSUFFICIENT_RESOURCES;
        Hold(buffer, count);
        /* An empty queue request still signals: a wake-up with nothing held. */
        SignalEvent();
        return STATUS_SUCCESS;
    }
    case STANDIN_IOCTL_READ_LOG: {
        STANDIN_LOG header;
        ULONG room;
        if (outSize < sizeof(header))
            return STATUS_BUFFER_TOO_SMALL;
        room = (outSize - sizeof(header)) / sizeof(STANDIN_LOG_ENTRY);
        header.Count = room < g.logHeld ? room : g.logHeld;
        header.Held = g.logHeld;
        header.Dropped = g.logDropped;
        RtlCopyMemory(buffer, &header, sizeof(header));
        RtlCopyMemory(buffer + sizeof(header), g.log, header.Count * sizeof(STANDIN_LOG_ENTRY));
        *done = sizeof(header) + header.Count * sizeof(STANDIN_LOG_ENTRY);
        return STATUS_SUCCESS;
    }
    case STANDIN_IOCTL_CLEAR_LOG:
        g.logHeld = 0;
        g.logDropped = 0;
        return STATUS_SUCCESS;
    case STANDIN_IOCTL_REFUSE: {
        STANDIN_REFUSE refuse;
        int slot;
        if (inSize < sizeof(refuse))
            return STATUS_INVALID_PARAMETER;
        RtlCopyMemory(&refuse, buffer, sizeof(refuse));
        slot = GateSlot(refuse.Code);
        if (slot < 0)
            return STATUS_INVALID_PARAMETER;
        g.refuse[slot] = refuse.Count;
        return STATUS_SUCCESS;
    }
    case STANDIN_IOCTL_SURPLUS: {
        STANDIN_SURPLUS surplus;
        if (inSize < sizeof(surplus))
            return STATUS_INVALID_PARAMETER;
        RtlCopyMemory(&surplus, buffer, sizeof(surplus));
        if (surplus.PartialBytes >= RECORD_SIZE)
            return STATUS_INVALID_PARAMETER;
        g.surplus = surplus;
        return STATUS_SUCCESS;
    }
    case STANDIN_IOCTL_PEND: {
        STANDIN_PEND pend;
        int slot;
        if (inSize < sizeof(pend))
            return STATUS_INVALID_PARAMETER;
        RtlCopyMemory(&pend, buffer, sizeof(pend));
        slot = GateSlot(pend.Code);
        if (slot < 0 || (pend.DelayMs > STANDIN_PEND_DELAY_MAX && pend.DelayMs != STANDIN_PEND_HOLD))
            return STATUS_INVALID_PARAMETER;
        g.pend[slot].count = pend.Count;
        g.pend[slot].delayMs = pend.DelayMs;
        return STATUS_SUCCESS;
    }
    case STANDIN_IOCTL_GET_STATE: {
        STANDIN_STATE state;
        if (outSize < sizeof(state))
            return STATUS_BUFFER_TOO_SMALL;
        state.Queued = g.queued;
        state.EventRegistered = g.event != NULL;
        state.EventSignalled = g.event ? KeReadStateEvent(g.event) != 0 : 0;
        state.OpenHandles = g.openHandles;
        state.StopCount = g.stopCount;
        state.Pended = g.pendedCount;
        RtlCopyMemory(buffer, &state, sizeof(state));
        *done = sizeof(state);
        return STATUS_SUCCESS;
    }
    case STANDIN_IOCTL_RESET:
        ClearQueue();
        g.logHeld = 0;
        g.logDropped = 0;
        RtlZeroMemory(g.refuse, sizeof(g.refuse));
        RtlZeroMemory(g.pend, sizeof(g.pend));
        RtlZeroMemory(&g.surplus, sizeof(g.surplus));
        g.partialArmed = FALSE;
        g.stopCount = 0;
        release[0] = g.event;
        g.event = NULL;
        release[1] = g.idleWatch;
        g.idleWatch = NULL;
        g.lateCount = 0;
        return STATUS_SUCCESS;
    case STANDIN_IOCTL_ARRIVE_AFTER_IDLE:
        if (inSize % RECORD_SIZE || inSize / RECORD_SIZE > STANDIN_LATE_CAPACITY)
            return STATUS_INVALID_PARAMETER;
        RtlCopyMemory(g.late, buffer, inSize);
        g.lateCount = inSize / RECORD_SIZE;
        return STATUS_SUCCESS;
    case STANDIN_IOCTL_WATCH_IDLE: {
        PKEVENT previous = g.idleWatch;
        g.idleWatch = release[0];
        release[0] = previous;
        return STATUS_SUCCESS;
    }
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

static NTSTATUS CtlControl(PIRP irp, PIO_STACK_LOCATION stack)
{
    ULONG inSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PUCHAR buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    ULONG done = 0;
    PKEVENT release[2] = {NULL, NULL};
    KIRQL irql;
    NTSTATUS status;
    int i;

    if ((inSize || outSize) && !buffer) {
        irp->IoStatus.Information = 0;
        return STATUS_INVALID_USER_BUFFER;
    }
    /* Pended requests complete outside the lock. */
    if (code == STANDIN_IOCTL_RESET)
        FinishPended(HasCode, 0, 0xFFFFFFFFUL, TRUE);
    if (code == STANDIN_IOCTL_RELEASE) {
        STANDIN_RELEASE which = {0, 0xFFFFFFFFUL};
        ULONG count;
        if (inSize && inSize != sizeof(which)) {
            irp->IoStatus.Information = 0;
            return STATUS_INVALID_PARAMETER;
        }
        if (outSize && outSize != sizeof(count)) {
            irp->IoStatus.Information = 0;
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (inSize)
            RtlCopyMemory(&which, buffer, sizeof(which));
        if (which.Code && GateSlot(which.Code) < 0) {
            irp->IoStatus.Information = 0;
            return STATUS_INVALID_PARAMETER;
        }
        count = FinishPended(HasCode, which.Code, which.Max, FALSE);
        if (outSize)
            RtlCopyMemory(buffer, &count, sizeof(count));
        irp->IoStatus.Information = outSize;
        return STATUS_SUCCESS;
    }
    /* As with the gate's registration: the event is taken outside the lock. */
    if (code == STANDIN_IOCTL_WATCH_IDLE) {
        ULONG handleValue;
        if (inSize < sizeof(handleValue)) {
            irp->IoStatus.Information = 0;
            return STATUS_INVALID_PARAMETER;
        }
        RtlCopyMemory(&handleValue, buffer, sizeof(handleValue));
        if (handleValue) {
            status = BindClientEvent(handleValue, (ULONG)(ULONG_PTR)PsGetCurrentProcessId(), &release[0]);
            if (!NT_SUCCESS(status)) {
                irp->IoStatus.Information = 0;
                return status;
            }
        }
    }
    KeAcquireSpinLock(&g.lock, &irql);
    status = CtlApply(code, buffer, inSize, outSize, &done, release);
    KeReleaseSpinLock(&g.lock, irql);
    for (i = 0; i < 2; ++i)
        if (release[i])
            ObDereferenceObject(release[i]);
    irp->IoStatus.Information = NT_SUCCESS(status) ? done : 0;
    return status;
}

static NTSTATUS NTAPI Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    KIRQL irql;

    irp->IoStatus.Information = 0;
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLOSE:
        if (device == g.gate && stack->MajorFunction == IRP_MJ_CLOSE)
            FinishPended(OfFile, (ULONG_PTR)stack->FileObject, 0xFFFFFFFFUL, TRUE);
        if (device == g.gate) {
            KeAcquireSpinLock(&g.lock, &irql);
            if (stack->MajorFunction == IRP_MJ_CREATE)
                ++g.openHandles;
            else if (g.openHandles)
                --g.openHandles;
            KeReleaseSpinLock(&g.lock, irql);
        }
        break;
    case IRP_MJ_CLEANUP:
        if (device == g.gate)
            FinishPended(OfFile, (ULONG_PTR)stack->FileObject, 0xFFFFFFFFUL, TRUE);
        break;
    case IRP_MJ_DEVICE_CONTROL:
        status = device == g.gate ? GateControl(irp, stack) : CtlControl(irp, stack);
        if (status == STATUS_PENDING)
            return status;
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static void DeleteDevice(PDEVICE_OBJECT* device, PCWSTR link)
{
    UNICODE_STRING name;
    if (!*device)
        return;
    RtlInitUnicodeString(&name, link);
    IoDeleteSymbolicLink(&name);
    IoDeleteDevice(*device);
    *device = NULL;
}

static void ReleaseAll(void)
{
    if (g.pendThread) {
        KIRQL irql;
        KeAcquireSpinLock(&g.lock, &irql);
        g.unloading = TRUE;
        KeReleaseSpinLock(&g.lock, irql);
        KeSetEvent(&g.pendWake, IO_NO_INCREMENT, FALSE);
        ZwWaitForSingleObject(g.pendThread, FALSE, NULL);
        ZwClose(g.pendThread);
        g.pendThread = NULL;
    }
    if (g.pended.Flink)
        FinishPended(HasCode, 0, 0xFFFFFFFFUL, TRUE);
    DeleteDevice(&g.ctl, STANDIN_CTL_LINK_NAME);
    DeleteDevice(&g.gate, STANDIN_LINK_NAME);
    if (g.event)
        ObDereferenceObject(g.event);
    g.event = NULL;
    if (g.idleWatch)
        ObDereferenceObject(g.idleWatch);
    g.idleWatch = NULL;
    if (g.queue)
        ExFreePoolWithTag(g.queue, POOL_TAG);
    g.queue = NULL;
    if (g.log)
        ExFreePoolWithTag(g.log, POOL_TAG);
    g.log = NULL;
}

static VOID NTAPI DriverUnload(PDRIVER_OBJECT driver)
{
    (void)driver;
    ReleaseAll();
}

static NTSTATUS MakeDevice(PDRIVER_OBJECT driver, PCWSTR deviceName, PCWSTR linkName, PDEVICE_OBJECT* device)
{
    UNICODE_STRING name;
    UNICODE_STRING link;
    NTSTATUS status;

    RtlInitUnicodeString(&name, deviceName);
    RtlInitUnicodeString(&link, linkName);
    status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, device);
    if (!NT_SUCCESS(status)) {
        *device = NULL;
        return status;
    }
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(*device);
        *device = NULL;
        return status;
    }
    (*device)->Flags |= DO_BUFFERED_IO;
    (*device)->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    NTSTATUS status;
    (void)registryPath;

    RtlZeroMemory(&g, sizeof(g));
    KeInitializeSpinLock(&g.lock);
    KeQueryPerformanceCounter(&g.frequency);
    InitializeListHead(&g.pended);
    KeInitializeEvent(&g.pendWake, SynchronizationEvent, FALSE);

    g.queue = (_PROCESS_INFO*)ExAllocatePoolWithTag(NonPagedPool, STANDIN_QUEUE_CAPACITY * RECORD_SIZE, POOL_TAG);
    g.log = (STANDIN_LOG_ENTRY*)ExAllocatePoolWithTag(NonPagedPool, STANDIN_LOG_CAPACITY * sizeof(STANDIN_LOG_ENTRY),
                                                      POOL_TAG);
    if (!g.queue || !g.log) {
        ReleaseAll();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, NULL, OBJ_KERNEL_HANDLE, NULL, NULL);
        status = PsCreateSystemThread(&g.pendThread, SYNCHRONIZE, &attributes, NULL, NULL, PendWorker, NULL);
        if (!NT_SUCCESS(status)) {
            g.pendThread = NULL;
            ReleaseAll();
            return status;
        }
    }

    driver->MajorFunction[IRP_MJ_CREATE] = Dispatch;
    driver->MajorFunction[IRP_MJ_CLOSE] = Dispatch;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Dispatch;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
    driver->DriverUnload = DriverUnload;

    status = MakeDevice(driver, STANDIN_DEVICE_NAME, STANDIN_LINK_NAME, &g.gate);
    if (NT_SUCCESS(status))
        status = MakeDevice(driver, STANDIN_CTL_DEVICE_NAME, STANDIN_CTL_LINK_NAME, &g.ctl);
    if (!NT_SUCCESS(status))
        ReleaseAll();
    return status;
}
