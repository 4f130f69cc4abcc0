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

/* Missing from mingw's ntddk.h. */
NTSYSAPI NTSTATUS NTAPI ZwDuplicateObject(HANDLE SourceProcessHandle, HANDLE SourceHandle,
                                          HANDLE TargetProcessHandle, PHANDLE TargetHandle,
                                          ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                                          ULONG Options);

#define RECORD_SIZE ((ULONG)sizeof(_PROCESS_INFO))
#define GATE_CODES 8 /* functions 0x801..0x808; 0x802 is not a gate request */
#define POOL_TAG 0x7473724BUL /* "Krst" in pool dumps */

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

static void AppendLog(ULONG code, ULONG input, ULONG inSize, ULONG outSize, ULONG done,
                      NTSTATUS status, ULONG pid, ULONGLONG arrival)
{
    STANDIN_LOG_ENTRY* e;
    if (g.logHeld == STANDIN_LOG_CAPACITY) {
        ++g.logDropped;
        return;
    }
    e = &g.log[g.logHeld++];
    e->Sequence = ++g.nextSequence;
    e->Code = code;
    e->Input = input;
    e->InputSize = inSize;
    e->OutputSize = outSize;
    e->BytesReturned = done;
    e->Status = status;
    e->ClientPid = pid;
    e->Time100ns = arrival;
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

static NTSTATUS GateControl(PIRP irp, PIO_STACK_LOCATION stack)
{
    /* First, so that the log shows when the request came, not how long we took. */
    const ULONGLONG arrival = To100ns(KeQueryPerformanceCounter(NULL));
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
            status = STATUS_UNSUCCESSFUL;
        }
        KeReleaseSpinLock(&g.lock, irql);
    }

    /* Opening the client's process cannot happen under the spin lock. */
    if (NT_SUCCESS(status) && code == IOCTL_REGISTER_EVENT)
        status = inSize < sizeof(ULONG) ? STATUS_INVALID_PARAMETER : BindClientEvent(input, pid, &release);

    KeAcquireSpinLock(&g.lock, &irql);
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
    case STANDIN_IOCTL_GET_STATE: {
        STANDIN_STATE state;
        if (outSize < sizeof(state))
            return STATUS_BUFFER_TOO_SMALL;
        state.Queued = g.queued;
        state.EventRegistered = g.event != NULL;
        state.EventSignalled = g.event ? KeReadStateEvent(g.event) != 0 : 0;
        state.OpenHandles = g.openHandles;
        state.StopCount = g.stopCount;
        RtlCopyMemory(buffer, &state, sizeof(state));
        *done = sizeof(state);
        return STATUS_SUCCESS;
    }
    case STANDIN_IOCTL_RESET:
        ClearQueue();
        g.logHeld = 0;
        g.logDropped = 0;
        RtlZeroMemory(g.refuse, sizeof(g.refuse));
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
        break;
    case IRP_MJ_DEVICE_CONTROL:
        status = device == g.gate ? GateControl(irp, stack) : CtlControl(irp, stack);
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    /* Every request completes here: the stand-in never pends one. */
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

    g.queue = (_PROCESS_INFO*)ExAllocatePoolWithTag(NonPagedPool, STANDIN_QUEUE_CAPACITY * RECORD_SIZE, POOL_TAG);
    g.log = (STANDIN_LOG_ENTRY*)ExAllocatePoolWithTag(NonPagedPool, STANDIN_LOG_CAPACITY * sizeof(STANDIN_LOG_ENTRY),
                                                      POOL_TAG);
    if (!g.queue || !g.log) {
        ReleaseAll();
        return STATUS_INSUFFICIENT_RESOURCES;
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
