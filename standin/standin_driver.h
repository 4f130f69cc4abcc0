/*
 * Inside the stand-in gate driver: the state its two devices share, and what
 * each part offers the others. The parts are layers, and each calls only the
 * ones below it:
 *   driver.c, gate_device.c, control_device.c: the two devices, their
 *     requests' sizes and routing;
 *   pended.c: gate requests answered STATUS_PENDING, in the cancel-safe
 *     queue of csq.c;
 *   shared_state.c: the queue of held records, the log, the registration,
 *     and what each gate request does to them.
 */
#ifndef STANDIN_DRIVER_H
#define STANDIN_DRIVER_H

#define OSTREL_KERNEL_MODE
/* mingw declares this data import without dllimport, and reading it crashed
   winedevice; ours is below. */
#define ExEventObjectType standin_mingw_ExEventObjectType
#include <ntddk.h>
#undef ExEventObjectType

#include "gate_protocol.h"
#include "standin_control.h"

__declspec(dllimport) extern POBJECT_TYPE ExEventObjectType;

#if defined(_WIN64)
/* mingw's x64 KeGetCurrentThread is inline and reads the processor block
   through gs, which under Wine is the thread's TEB (and GCC 12 warns about the
   read); the routine ntoskrnl exports answers right on Windows and Wine. */
NTKERNELAPI PKTHREAD NTAPI StandinCurrentThread(VOID) __asm__("KeGetCurrentThread");
#define KeGetCurrentThread StandinCurrentThread
#endif

/* Non-paged memory is no-execute where the system has such a pool: from
   Windows 8 on, NonPagedPoolNx; on Windows 7 that is an invalid pool type.
   DriverEntry chooses once from the system's version, as the WDK's
   POOL_NX_OPTIN does, and every NonPagedPool below means the choice. */
extern POOL_TYPE StandinNonPagedPool;
#define NonPagedPool StandinNonPagedPool
/* PsGetCurrentProcessId() in DriverEntry, for the control device's state. */
extern ULONG StandinHostProcessId;

/* Missing from mingw's ntddk.h (its ntifs.h has them, and clashes with it). */
NTSYSAPI NTSTATUS NTAPI ZwWaitForSingleObject(HANDLE Handle, BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSYSAPI NTSTATUS NTAPI ZwDuplicateObject(HANDLE SourceProcessHandle, HANDLE SourceHandle, HANDLE TargetProcessHandle,
                                          PHANDLE TargetHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes,
                                          ULONG Options);
NTSYSAPI NTSTATUS NTAPI ZwQueryObject(HANDLE Handle, ULONG ObjectInformationClass, PVOID ObjectInformation,
                                      ULONG ObjectInformationLength, PULONG ReturnLength);
NTSYSAPI NTSTATUS NTAPI ZwSetSecurityObject(HANDLE Handle, SECURITY_INFORMATION SecurityInformation,
                                            PSECURITY_DESCRIPTOR SecurityDescriptor);
NTKERNELAPI NTSTATUS NTAPI ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PACCESS_STATE PassedAccessState,
                                                 ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                                 KPROCESSOR_MODE AccessMode, PHANDLE Handle);

#define STANDIN_RECORD_SIZE ((ULONG)sizeof(_PROCESS_INFO))
#define STANDIN_GATE_SLOTS 8          /* functions 0x801..0x808; 0x802 is not a gate request */
#define STANDIN_POOL_TAG 0x7473724BUL /* "Krst" in pool dumps */

/* A gate request answered STATUS_PENDING, until it completes. Found from
   its IRP through DriverContext[0]; the cancel-safe queue keeps [3]. */
typedef struct STANDIN_PENDED {
    LIST_ENTRY link;            /* in the queue, then in a list to complete */
    IO_CSQ_IRP_CONTEXT context; /* the queue's own */
    PKTHREAD inserter;          /* while the queue takes it in */
    BOOLEAN cancelledOnInsert;  /* cancelled before the queue had it */
    BOOLEAN held;               /* until released, not timed */
    BOOLEAN refused;
    PIRP irp;
    ULONG code;
    ULONG sequence; /* of its log entry */
    ULONGLONG due;  /* 100 ns on the performance counter */
    PKEVENT event;  /* a registration's event, referenced on arrival */
    NTSTATUS status;
    ULONG done;
} STANDIN_PENDED;

typedef struct STANDIN_PEND_FAULT {
    ULONG count;
    ULONG delayMs;
} STANDIN_PEND_FAULT;

/* The pended requests, oldest first. Its lock is taken inside the shared
   state's lock, never around it. */
typedef struct STANDIN_PEND_QUEUE {
    IO_CSQ csq;
    KSPIN_LOCK lock;
    LIST_ENTRY list; /* STANDIN_PENDED */
    ULONG count;
    KEVENT wake;   /* a timed request was pended, or the driver unloads */
    HANDLE worker; /* completes timed requests when due */
    BOOLEAN unloading;
    struct STANDIN_SHARED* shared;
} STANDIN_PEND_QUEUE;

/*
 * Everything both devices see. Allocated once in DriverEntry; each device's
 * extension points to it. Every field but `pending` is guarded by `lock`.
 */
typedef struct STANDIN_SHARED {
    KSPIN_LOCK lock;
    PDEVICE_OBJECT gate;
    PDEVICE_OBJECT control;

    _PROCESS_INFO* queue; /* ring of STANDIN_QUEUE_CAPACITY records */
    ULONG queueHead;
    ULONG queued;

    STANDIN_LOG_ENTRY* log; /* STANDIN_LOG_CAPACITY entries, oldest first */
    ULONG logHeld;
    ULONG logDropped;
    ULONG nextSequence;

    /* The one registration: the open (file object) that made it, and its
       event. While it lasts the gate answers that open only; its close ends
       it. Each open's last fetched batch hangs off its FsContext. */
    PFILE_OBJECT registrant;
    PKEVENT event;
    PKEVENT idleWatch; /* set on every count answer of 0, or NULL */

    ULONG refuse[STANDIN_GATE_SLOTS];
    STANDIN_PEND_FAULT pend[STANDIN_GATE_SLOTS];
    STANDIN_SURPLUS surplus; /* Times counts down with each count answer */
    BOOLEAN partialArmed;    /* the last count answer carried a surplus */
    ULONG armedPartial;
    _PROCESS_INFO late[STANDIN_LATE_CAPACITY]; /* held while the next 0 is answered */
    ULONG lateCount;

    STANDIN_PEND_QUEUE pending; /* guarded by its own lock */

    LARGE_INTEGER frequency; /* of the performance counter */
    ULONG openHandles;       /* on the gate device */
    ULONG controlHandles;    /* on the control device */
    BOOLEAN unloadWaits;     /* the unload waits for the last handle: no new open */
    ULONG stopCount;
} STANDIN_SHARED;

typedef enum STANDIN_ROLE { STANDIN_GATE_DEVICE = 1, STANDIN_CONTROL_DEVICE = 2 } STANDIN_ROLE;

typedef struct STANDIN_DEVICE_EXTENSION {
    STANDIN_ROLE role;
    STANDIN_SHARED* shared;
} STANDIN_DEVICE_EXTENSION;

static __inline STANDIN_SHARED* SharedOf(PDEVICE_OBJECT device)
{
    return ((STANDIN_DEVICE_EXTENSION*)device->DeviceExtension)->shared;
}

/* shared_state.c, the bottom layer: calls nothing of ours. */
NTSTATUS SharedCreate(STANDIN_SHARED** shared);
void SharedDestroy(STANDIN_SHARED* s);
int GateSlot(ULONG code); /* index of a gate code, or -1 */
ULONGLONG Now100ns(const STANDIN_SHARED* s);
void SignalEvent(STANDIN_SHARED* s);
ULONG AppendLog(STANDIN_SHARED* s, const STANDIN_LOG_ENTRY* arrived, ULONG done, NTSTATUS status);
STANDIN_LOG_ENTRY* LoggedAt(STANDIN_SHARED* s, ULONG sequence);
void Hold(STANDIN_SHARED* s, const UCHAR* records, ULONG count);
NTSTATUS ReferenceClientEvent(ULONG handleValue, KPROCESSOR_MODE mode, PKEVENT* event);
NTSTATUS GateApply(STANDIN_SHARED* s, PFILE_OBJECT file, ULONG code, PUCHAR buffer, ULONG outSize, ULONG* done,
                   PKEVENT* release);
void DropRegistration(STANDIN_SHARED* s, PKEVENT* release);
BOOLEAN HeldByOther(const STANDIN_SHARED* s, PFILE_OBJECT file); /* another open holds the registration */
BOOLEAN IsRegistrant(const STANDIN_SHARED* s, PFILE_OBJECT file);
void ForgetBatch(PFILE_OBJECT file); /* what the open fetched last */

/* pended.c and its cancel-safe queue csq.c, above the shared state. */
NTSTATUS StandinCsqInitialize(PIO_CSQ csq, PIO_CSQ_INSERT_IRP insert, PIO_CSQ_REMOVE_IRP remove,
                              PIO_CSQ_PEEK_NEXT_IRP peek, PIO_CSQ_ACQUIRE_LOCK lock, PIO_CSQ_RELEASE_LOCK unlock,
                              PIO_CSQ_COMPLETE_CANCELED_IRP completeCanceled);
VOID StandinCsqInsertIrp(PIO_CSQ csq, PIRP irp, PIO_CSQ_IRP_CONTEXT context);
PIRP StandinCsqRemoveNextIrp(PIO_CSQ csq, PVOID peekContext);

NTSTATUS PendedStart(STANDIN_SHARED* s);
void PendedStop(STANDIN_SHARED* s); /* after the devices are gone */
BOOLEAN PendIfArmed(STANDIN_SHARED* s, PIRP irp, int slot, BOOLEAN refused, PKEVENT* event,
                    const STANDIN_LOG_ENTRY* arrived, STANDIN_PENDED** cancelled);
void CompletePended(STANDIN_PENDED* p);
#define STANDIN_ALL 0xFFFFFFFFUL
ULONG ReleasePended(STANDIN_SHARED* s, ULONG code, ULONG max); /* code 0: any */
void CancelPendedOf(STANDIN_SHARED* s, PFILE_OBJECT file);     /* NULL: all */
ULONG PendedCount(STANDIN_SHARED* s);

/* gate_device.c, on top. */
NTSTATUS GateDeviceControl(STANDIN_SHARED* s, PIRP irp, PIO_STACK_LOCATION stack);
void GateOpened(STANDIN_SHARED* s);
void GateClosing(STANDIN_SHARED* s, PFILE_OBJECT file);

/* control_device.c, on top. */
NTSTATUS ControlDeviceControl(STANDIN_SHARED* s, PIRP irp, PIO_STACK_LOCATION stack);
/* driver.c: gives the driver its unload routine back, or takes it away. */
void SetUnloadable(PDRIVER_OBJECT driver, BOOLEAN unloadable);

#endif
