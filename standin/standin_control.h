/*
 * Control interface of the stand-in gate driver: a second device,
 * \\.\korvelctl, through which tests and people queue held processes, read
 * the request log and inject faults. Shared by the driver (C, kernel mode)
 * and its clients.
 */
#ifndef STANDIN_CONTROL_H
#define STANDIN_CONTROL_H

#include "gate_protocol.h" /* KORVEL_STATIC_ASSERT, offsetof */

#define STANDIN_DEVICE_NAME L"\\Device\\korvel"
#define STANDIN_LINK_NAME L"\\DosDevices\\korvel"
#define STANDIN_CTL_DEVICE_NAME L"\\Device\\korvelctl"
#define STANDIN_CTL_LINK_NAME L"\\DosDevices\\korvelctl"
#define STANDIN_CTL_WIN32_NAME L"\\\\.\\korvelctl"

/* Function numbers 0x900+ on FILE_DEVICE_UNKNOWN, METHOD_BUFFERED, any access.
   Inputs must have exactly the size given (87 otherwise), outputs at least it
   (122 otherwise). Only SYSTEM and Administrators may open the device. */
#define STANDIN_FILE_ANY_ACCESS 0UL
#define STANDIN_CTL(fn) KORVEL_CTL_CODE(KORVEL_FILE_DEVICE_UNKNOWN, fn, KORVEL_METHOD_BUFFERED, STANDIN_FILE_ANY_ACCESS)

/* in: an array of _PROCESS_INFO (a whole number of records); out: none.
   Appends them to the queue and signals the registered event. */
#define STANDIN_IOCTL_QUEUE STANDIN_CTL(0x901)
/* in: none; out: STANDIN_LOG header followed by up to the buffer's room of entries. */
#define STANDIN_IOCTL_READ_LOG STANDIN_CTL(0x902)
/* in: none; out: none. Empties the log (sequence numbers go on). */
#define STANDIN_IOCTL_CLEAR_LOG STANDIN_CTL(0x903)
/* in: STANDIN_REFUSE; out: none. The next Count requests of Code fail. Count 0 clears. */
#define STANDIN_IOCTL_REFUSE STANDIN_CTL(0x904)
/* in: STANDIN_SURPLUS; out: none. */
#define STANDIN_IOCTL_SURPLUS STANDIN_CTL(0x905)
/* in: none; out: STANDIN_STATE. */
#define STANDIN_IOCTL_GET_STATE STANDIN_CTL(0x906)
/* in: none; out: none. Clears queue, log, faults; drops the registered event
   and the idle watch; pended requests complete as cancelled. */
#define STANDIN_IOCTL_RESET STANDIN_CTL(0x907)
/* in: 4 bytes, the handle value of an event of the caller, or 0 to drop it;
   out: none. From now on the driver sets that event whenever it answers a
   count request with 0, so a tool can wait for the end of a batch without
   sending requests while it runs. */
#define STANDIN_IOCTL_WATCH_IDLE STANDIN_CTL(0x908)
/* in: up to STANDIN_LATE_CAPACITY _PROCESS_INFO records; out: none. While the
   driver answers its next count request with 0, it takes these records into
   its queue and signals the registered event: processes that start exactly
   as a client learns that nothing is held. */
#define STANDIN_IOCTL_ARRIVE_AFTER_IDLE STANDIN_CTL(0x909)
#define STANDIN_LATE_CAPACITY 4
/* in: STANDIN_PEND; out: none. The next Count requests of Code (one of the
   seven gate codes) are pended: the driver answers STATUS_PENDING and
   completes each later with the answer it would have had then, after DelayMs
   from a timer, or, with STANDIN_PEND_HOLD, only when released, reset or
   cancelled (CancelIoEx: STATUS_CANCELLED, nothing returned). A refused
   request that is also pended fails when it completes. Count 0 clears;
   STANDIN_PEND_EVERY never runs out. */
#define STANDIN_IOCTL_PEND STANDIN_CTL(0x90A)
/* in: none (any code, all) or STANDIN_RELEASE; out: none, or 4 bytes or more
   for how many requests were completed. Completes pended requests now, oldest first, held
   and timed alike. */
#define STANDIN_IOCTL_RELEASE STANDIN_CTL(0x90B)
/* in: 4 bytes, 0 to take the driver's unload routine away, else to give it
   back (as a reset does); out: none. A driver without one cannot be stopped:
   Windows fails ControlService with 1052, and Wine accepts the stop and
   keeps the driver, STOP_PENDING, for good. */
#define STANDIN_IOCTL_UNLOADABLE STANDIN_CTL(0x90C)
#define STANDIN_PEND_HOLD 0xFFFFFFFFUL
#define STANDIN_PEND_EVERY 0xFFFFFFFFUL
#define STANDIN_PEND_DELAY_MAX 600000UL /* ms */

KORVEL_STATIC_ASSERT(STANDIN_IOCTL_QUEUE == 0x222404UL, "STANDIN_IOCTL_QUEUE");
KORVEL_STATIC_ASSERT(STANDIN_IOCTL_RELEASE == 0x22242CUL, "STANDIN_IOCTL_RELEASE");

/* Where the system's own CTL_CODE is in scope, it builds the same codes. */
#if defined(CTL_CODE) && defined(FILE_DEVICE_UNKNOWN) && defined(METHOD_BUFFERED) && defined(FILE_ANY_ACCESS)
#define STANDIN_SYSTEM_CODE(fn) CTL_CODE(FILE_DEVICE_UNKNOWN, fn, METHOD_BUFFERED, FILE_ANY_ACCESS)
KORVEL_STATIC_ASSERT(STANDIN_IOCTL_QUEUE == STANDIN_SYSTEM_CODE(0x901), "CTL_CODE: STANDIN_IOCTL_QUEUE");
KORVEL_STATIC_ASSERT(STANDIN_IOCTL_READ_LOG == STANDIN_SYSTEM_CODE(0x902), "CTL_CODE: STANDIN_IOCTL_READ_LOG");
KORVEL_STATIC_ASSERT(STANDIN_IOCTL_CLEAR_LOG == STANDIN_SYSTEM_CODE(0x903), "CTL_CODE: STANDIN_IOCTL_CLEAR_LOG");
KORVEL_STATIC_ASSERT(STANDIN_IOCTL_REFUSE == STANDIN_SYSTEM_CODE(0x904), "CTL_CODE: STANDIN_IOCTL_REFUSE");
KORVEL_STATIC_ASSERT(STANDIN_IOCTL_SURPLUS == STANDIN_SYSTEM_CODE(0x905), "CTL_CODE: STANDIN_IOCTL_SURPLUS");
KORVEL_STATIC_ASSERT(STANDIN_IOCTL_GET_STATE == STANDIN_SYSTEM_CODE(0x906), "CTL_CODE: STANDIN_IOCTL_GET_STATE");
KORVEL_STATIC_ASSERT(STANDIN_IOCTL_RESET == STANDIN_SYSTEM_CODE(0x907), "CTL_CODE: STANDIN_IOCTL_RESET");
KORVEL_STATIC_ASSERT(STANDIN_IOCTL_WATCH_IDLE == STANDIN_SYSTEM_CODE(0x908), "CTL_CODE: STANDIN_IOCTL_WATCH_IDLE");
KORVEL_STATIC_ASSERT(STANDIN_IOCTL_ARRIVE_AFTER_IDLE == STANDIN_SYSTEM_CODE(0x909),
                     "CTL_CODE: STANDIN_IOCTL_ARRIVE_AFTER_IDLE");
KORVEL_STATIC_ASSERT(STANDIN_IOCTL_PEND == STANDIN_SYSTEM_CODE(0x90A), "CTL_CODE: STANDIN_IOCTL_PEND");
KORVEL_STATIC_ASSERT(STANDIN_IOCTL_RELEASE == STANDIN_SYSTEM_CODE(0x90B), "CTL_CODE: STANDIN_IOCTL_RELEASE");
KORVEL_STATIC_ASSERT(STANDIN_IOCTL_UNLOADABLE == STANDIN_SYSTEM_CODE(0x90C), "CTL_CODE: STANDIN_IOCTL_UNLOADABLE");
#undef STANDIN_SYSTEM_CODE
#endif

#pragma pack(push, 4)

typedef struct STANDIN_LOG_ENTRY {
    unsigned long Sequence; /* 1, 2, 3... never reused, not reset by CLEAR_LOG */
    unsigned long Code;     /* control code of the gate device's request */
    unsigned long Input;    /* first 4 input bytes, 0 when fewer */
    unsigned long InputSize;
    unsigned long OutputSize;
    unsigned long BytesReturned;
    long Status;                  /* NTSTATUS the request completed with */
    unsigned long ClientPid;      /* process that sent the request */
    unsigned long long Time100ns; /* arrival, performance counter in 100 ns units */
    unsigned long Pended;         /* 1 when answered STATUS_PENDING; Status is then
                                    STATUS_PENDING (0x103) until it completes */
    unsigned long FromRegistrant; /* 1 when the open that held the registration
                                    sent it, as it was answered */
} STANDIN_LOG_ENTRY;

typedef struct STANDIN_LOG {
    unsigned long Count;   /* entries that follow in this answer */
    unsigned long Held;    /* entries the log holds in all */
    unsigned long Dropped; /* entries lost because the log was full */
} STANDIN_LOG;

typedef struct STANDIN_REFUSE {
    unsigned long Code;  /* one of the seven gate codes */
    unsigned long Count; /* how many of the next requests of that code fail */
} STANDIN_REFUSE;

/* The next Times count answers are ExtraRecords larger than the queue, and the
   fetch that follows each returns PartialBytes of a record after the whole ones. */
typedef struct STANDIN_SURPLUS {
    unsigned long ExtraRecords;
    unsigned long PartialBytes; /* 0..523 */
    unsigned long Times;
} STANDIN_SURPLUS;

typedef struct STANDIN_STATE {
    unsigned long Queued; /* records waiting to be fetched */
    unsigned long EventRegistered;
    unsigned long EventSignalled; /* state of the registered event, 0 when none */
    unsigned long OpenHandles;    /* open handles on the gate device */
    unsigned long StopCount;      /* successful stop requests since load or reset */
    unsigned long Pended;         /* gate requests pended and not yet completed */
    unsigned long PoolType;       /* the POOL_TYPE of the driver's non-paged memory */
    unsigned long HostProcessId;  /* the process DriverEntry ran in (System; winedevice under Wine) */
} STANDIN_STATE;

typedef struct STANDIN_PEND {
    unsigned long Code;
    unsigned long Count;
    unsigned long DelayMs; /* up to STANDIN_PEND_DELAY_MAX, or STANDIN_PEND_HOLD */
} STANDIN_PEND;

typedef struct STANDIN_RELEASE {
    unsigned long Code; /* 0: any */
    unsigned long Max;  /* most requests to complete */
} STANDIN_RELEASE;

#pragma pack(pop)

/* The same layout from a 32-bit caller and a 64-bit driver: no pointer, no
   handle-sized field, unsigned long 32 bits on both (LLP64). */
KORVEL_STATIC_ASSERT(sizeof(unsigned long) == 4 && sizeof(long) == 4, "32-bit fields in both builds");
KORVEL_STATIC_ASSERT(offsetof(STANDIN_LOG_ENTRY, Status) == 24, "STANDIN_LOG_ENTRY.Status");
KORVEL_STATIC_ASSERT(offsetof(STANDIN_LOG_ENTRY, ClientPid) == 28, "STANDIN_LOG_ENTRY.ClientPid");
KORVEL_STATIC_ASSERT(offsetof(STANDIN_LOG_ENTRY, Time100ns) == 32, "STANDIN_LOG_ENTRY.Time100ns, 4-aligned");
KORVEL_STATIC_ASSERT(offsetof(STANDIN_LOG_ENTRY, Pended) == 40, "STANDIN_LOG_ENTRY.Pended");
KORVEL_STATIC_ASSERT(sizeof(STANDIN_LOG_ENTRY) == 48, "STANDIN_LOG_ENTRY");
KORVEL_STATIC_ASSERT(sizeof(STANDIN_LOG) == 12, "STANDIN_LOG");
KORVEL_STATIC_ASSERT(sizeof(STANDIN_REFUSE) == 8, "STANDIN_REFUSE");
KORVEL_STATIC_ASSERT(offsetof(STANDIN_SURPLUS, Times) == 8 && sizeof(STANDIN_SURPLUS) == 12, "STANDIN_SURPLUS");
KORVEL_STATIC_ASSERT(offsetof(STANDIN_STATE, HostProcessId) == 28 && sizeof(STANDIN_STATE) == 32, "STANDIN_STATE");
KORVEL_STATIC_ASSERT(offsetof(STANDIN_PEND, DelayMs) == 8 && sizeof(STANDIN_PEND) == 12, "STANDIN_PEND");
KORVEL_STATIC_ASSERT(offsetof(STANDIN_RELEASE, Max) == 4 && sizeof(STANDIN_RELEASE) == 8, "STANDIN_RELEASE");

/* The unload waits at most this long for the last handle on its devices to
   close, and then leaves two REG_DWORD values under its service's key: the
   handles open when it began and when it ended. */
#define STANDIN_UNLOAD_WAIT_MS 20000UL
#define STANDIN_UNLOAD_AT_START L"UnloadOpenAtStart"
#define STANDIN_UNLOAD_AT_END L"UnloadOpenAtEnd"

#define STANDIN_LOG_CAPACITY 8192
#define STANDIN_QUEUE_CAPACITY 8192

#endif
