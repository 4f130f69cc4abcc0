/*
 * The cancel-safe IRP queue of the WDK (IoCsqInitialize, IoCsqInsertIrp,
 * IoCsqRemoveNextIrp), with the same structures, callbacks and contract.
 * Wine 8's ntoskrnl exports those routines, but IoCsqInitialize only returns
 * success and the other two are stubs whose call ends winedevice (seen). With
 * the system's routines these three calls change their names and nothing
 * else. Part of the pended requests' layer; it calls only the queue's own
 * callbacks.
 *
 * The rule that makes it safe: a queued IRP always has our cancel routine,
 * and whoever clears that routine owns the IRP. Taking an IRP out clears it
 * under the queue's lock; a cancellation that cleared it first takes the IRP
 * out itself and hands it to CsqCompleteCanceledIrp.
 */
#include "standin_driver.h"

static PIO_CSQ CsqOf(PIRP irp, PIO_CSQ_IRP_CONTEXT* context)
{
    PVOID owner = irp->Tail.Overlay.DriverContext[3];
    if (((PIO_CSQ_IRP_CONTEXT)owner)->Type == IO_TYPE_CSQ_IRP_CONTEXT) {
        *context = (PIO_CSQ_IRP_CONTEXT)owner;
        return (*context)->Csq;
    }
    *context = NULL;
    return (PIO_CSQ)owner;
}

static VOID NTAPI CsqCancel(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_CSQ_IRP_CONTEXT context;
    PIO_CSQ csq = CsqOf(irp, &context);
    KIRQL irql;
    (void)device;
    IoReleaseCancelSpinLock(irp->CancelIrql);
    csq->CsqAcquireLock(csq, &irql);
    csq->CsqRemoveIrp(csq, irp);
    if (context)
        context->Irp = NULL;
    csq->CsqReleaseLock(csq, irql);
    csq->CsqCompleteCanceledIrp(csq, irp);
}

NTSTATUS StandinCsqInitialize(PIO_CSQ csq, PIO_CSQ_INSERT_IRP insert, PIO_CSQ_REMOVE_IRP remove,
                              PIO_CSQ_PEEK_NEXT_IRP peek, PIO_CSQ_ACQUIRE_LOCK lock, PIO_CSQ_RELEASE_LOCK unlock,
                              PIO_CSQ_COMPLETE_CANCELED_IRP completeCanceled)
{
    csq->Type = IO_TYPE_CSQ;
    csq->CsqInsertIrp = insert;
    csq->CsqRemoveIrp = remove;
    csq->CsqPeekNextIrp = peek;
    csq->CsqAcquireLock = lock;
    csq->CsqReleaseLock = unlock;
    csq->CsqCompleteCanceledIrp = completeCanceled;
    csq->ReservePointer = NULL;
    return STATUS_SUCCESS;
}

/* Marks the IRP pending and queues it. One cancelled already is taken out
   again and given to CsqCompleteCanceledIrp before this returns. */
VOID StandinCsqInsertIrp(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context)
{
    KIRQL irql;
    if (context) {
        context->Type = IO_TYPE_CSQ_IRP_CONTEXT;
        context->Irp = irp;
        context->Csq = csq;
        irp->Tail.Overlay.DriverContext[3] = context;
    } else {
        irp->Tail.Overlay.DriverContext[3] = csq;
    }
    csq->CsqAcquireLock(csq, &irql);
    IoMarkIrpPending(irp);
    csq->CsqInsertIrp(csq, irp);
    IoSetCancelRoutine(irp, CsqCancel);
    if (irp->Cancel && IoSetCancelRoutine(irp, NULL)) {
        csq->CsqRemoveIrp(csq, irp);
        if (context)
            context->Irp = NULL;
        csq->CsqReleaseLock(csq, irql);
        csq->CsqCompleteCanceledIrp(csq, irp);
        return;
    }
    csq->CsqReleaseLock(csq, irql);
}

/* The first IRP that CsqPeekNextIrp selects with `peekContext` and whose
   cancellation has not begun, out of the queue; NULL when there is none. */
PIRP StandinCsqRemoveNextIrp(PIO_CSQ csq, PVOID peekContext)
{
    KIRQL irql;
    PIRP irp = NULL;
    csq->CsqAcquireLock(csq, &irql);
    while ((irp = csq->CsqPeekNextIrp(csq, irp, peekContext)) != NULL) {
        if (IoSetCancelRoutine(irp, NULL)) {
            PIO_CSQ_IRP_CONTEXT context;
            CsqOf(irp, &context);
            csq->CsqRemoveIrp(csq, irp);
            if (context)
                context->Irp = NULL;
            break;
        }
    }
    csq->CsqReleaseLock(csq, irql);
    return irp;
}
