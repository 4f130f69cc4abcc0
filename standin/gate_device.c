/* The gate device: the seven gate requests' sizes and faults; each is pended
   or answered from the shared state at once. */
#include "standin_driver.h"

/* What each request needs; more is ignored, as a caller may rely on. */
typedef struct GATE_SIZES {
    ULONG code;
    ULONG leastIn;
    ULONG leastOut;
} GATE_SIZES;

#define GATE_SIZES_OF(code, word, leastIn, leastOut) {code, leastIn, leastOut},
static const GATE_SIZES kGateSizes[] = {KORVEL_GATE_REQUESTS(GATE_SIZES_OF)};
#undef GATE_SIZES_OF

static NTSTATUS CheckSizes(ULONG code, ULONG inSize, ULONG outSize, const void* buffer)
{
    ULONG i;
    for (i = 0; i < sizeof(kGateSizes) / sizeof(kGateSizes[0]); ++i) {
        if (kGateSizes[i].code != code)
            continue;
        if (inSize < kGateSizes[i].leastIn)
            return STATUS_INVALID_PARAMETER;
        if (outSize < kGateSizes[i].leastOut)
            return STATUS_BUFFER_TOO_SMALL;
        /* The I/O manager gives a buffer whenever a size is not 0. */
        return (inSize || outSize) && !buffer ? STATUS_INVALID_USER_BUFFER : STATUS_SUCCESS;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS GateDeviceControl(STANDIN_SHARED* s, PIRP irp, PIO_STACK_LOCATION stack)
{
    STANDIN_LOG_ENTRY arrived;
    PUCHAR buffer = (PUCHAR)irp->AssociatedIrp.SystemBuffer;
    ULONG done = 0;
    PKEVENT release = NULL;
    KIRQL irql;
    NTSTATUS status;
    BOOLEAN refused = FALSE;
    STANDIN_PENDED* cancelled = NULL;
    int slot;

    /* First, so that the log shows when the request came, not how long we took. */
    RtlZeroMemory(&arrived, sizeof(arrived));
    arrived.Time100ns = Now100ns(s);
    arrived.Code = stack->Parameters.DeviceIoControl.IoControlCode;
    arrived.InputSize = stack->Parameters.DeviceIoControl.InputBufferLength;
    arrived.OutputSize = stack->Parameters.DeviceIoControl.OutputBufferLength;
    arrived.ClientPid = (ULONG)(ULONG_PTR)PsGetCurrentProcessId();
    slot = GateSlot(arrived.Code);

    status = CheckSizes(arrived.Code, arrived.InputSize, arrived.OutputSize, buffer);
    /* Input and output share the buffer: read the input before answering. */
    if (NT_SUCCESS(status) && arrived.InputSize >= sizeof(arrived.Input))
        RtlCopyMemory(&arrived.Input, buffer, sizeof(arrived.Input));

    KeAcquireSpinLock(&s->lock, &irql);
    /* While another open holds the registration, nothing of this request
       counts, not even its sizes or an armed fault. */
    if (slot >= 0 && HeldByOther(s, stack->FileObject))
        status = STATUS_DEVICE_BUSY;
    else if (NT_SUCCESS(status) && s->refuse[slot]) {
        --s->refuse[slot];
        refused = TRUE;
    }
    KeReleaseSpinLock(&s->lock, irql);

    /* In the caller's context and outside the spin lock. */
    if (NT_SUCCESS(status) && !refused && arrived.Code == IOCTL_REGISTER_EVENT)
        status = ReferenceClientEvent(arrived.Input, irp->RequestorMode, &release);

    KeAcquireSpinLock(&s->lock, &irql);
    if (NT_SUCCESS(status) && PendIfArmed(s, irp, slot, refused, &release, &arrived, &cancelled)) {
        KeReleaseSpinLock(&s->lock, irql);
        if (cancelled)
            CompletePended(cancelled);
        return STATUS_PENDING;
    }
    arrived.FromRegistrant = IsRegistrant(s, stack->FileObject);
    if (NT_SUCCESS(status) && refused)
        status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status))
        status = GateApply(s, stack->FileObject, arrived.Code, buffer, arrived.OutputSize, &done, &release);
    if (!NT_SUCCESS(status))
        done = 0;
    AppendLog(s, &arrived, done, status);
    KeReleaseSpinLock(&s->lock, irql);

    if (release)
        ObDereferenceObject(release);
    irp->IoStatus.Information = done;
    return status;
}

void GateOpened(STANDIN_SHARED* s)
{
    KIRQL irql;
    KeAcquireSpinLock(&s->lock, &irql);
    ++s->openHandles;
    KeReleaseSpinLock(&s->lock, irql);
}

/* The open's cleanup or close: its pended requests are cancelled, what it
   fetched is forgotten, and if it holds the registration, monitoring ends as
   with a stop request (which is not counted as one). */
void GateClosing(STANDIN_SHARED* s, PFILE_OBJECT file)
{
    PKEVENT release = NULL;
    KIRQL irql;
    if (!file)
        return;
    CancelPendedOf(s, file);
    KeAcquireSpinLock(&s->lock, &irql);
    if (s->registrant == file)
        DropRegistration(s, &release);
    ForgetBatch(file);
    KeReleaseSpinLock(&s->lock, irql);
    if (release)
        ObDereferenceObject(release);
}
