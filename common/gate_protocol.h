/*
 * The gate device's wire protocol, common to app and driver: the device's
 * name, the seven control codes (one list of them, KORVEL_GATE_REQUESTS) and
 * the record the driver reports.
 * Self-contained; C89 and later, C++98 and later, user and kernel mode.
 */
#ifndef KORVEL_COMMON_GATE_PROTOCOL_H
#define KORVEL_COMMON_GATE_PROTOCOL_H

#include <stddef.h> /* wchar_t in C, offsetof */

/* Compile-time checks at file scope in every language mode. Before C11 and
   C++11 an array of negative size stands in for the assertion. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define KORVEL_STATIC_ASSERT(c, m) static_assert(c, m)
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KORVEL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#else
#define KORVEL_STATIC_ASSERT_JOIN2(a, b) a##b
#define KORVEL_STATIC_ASSERT_JOIN(a, b) KORVEL_STATIC_ASSERT_JOIN2(a, b)
#define KORVEL_STATIC_ASSERT(c, m) typedef char KORVEL_STATIC_ASSERT_JOIN(korvel_static_assert_, __LINE__)[(c) ? 1 : -1]
#endif

/* The device as user mode opens it. */
#define KORVEL_DEVICE_NAME L"korvel"
#define KORVEL_DEVICE_PATH L"\\\\.\\korvel"

/* The system's rule for device-control codes (CTL_CODE), spelled out so that
   the header needs neither winioctl.h nor the DDK. */
#define KORVEL_CTL_CODE(deviceType, function, method, access)                                                   \
    (((unsigned long)(deviceType) << 16) | ((unsigned long)(access) << 14) | ((unsigned long)(function) << 2) | \
     (unsigned long)(method))

#define KORVEL_FILE_DEVICE_UNKNOWN 0x22UL
#define KORVEL_METHOD_BUFFERED 0UL
#define KORVEL_FILE_READ_ACCESS 1UL

#define KORVEL_GATE_CODE(function) \
    KORVEL_CTL_CODE(KORVEL_FILE_DEVICE_UNKNOWN, function, KORVEL_METHOD_BUFFERED, KORVEL_FILE_READ_ACCESS)

/* in: 4 bytes, the event's handle value; out: none. The caller is the 32-bit
   library, also on 64-bit Windows, so the value is 4 bytes there too: a
   64-bit driver reads those 4 bytes as a ULONG, the handle's low 32 bits,
   and widens them as Windows widens a 32-bit handle, sign-extended
   (LongToHandle). A handle of a process has no more significant bits. */
#define IOCTL_REGISTER_EVENT KORVEL_GATE_CODE(0x801)
/* in: none; out: 4 bytes, the number of held processes */
#define IOCTL_GET_DISPATCH_COUNT KORVEL_GATE_CODE(0x803)
/* in: none; out: room for count records */
#define IOCTL_GET_GRAY_LIST KORVEL_GATE_CODE(0x804)
/* in: none; out: none; after the last verdict of a batch */
#define IOCTL_DISPATCH_DONE KORVEL_GATE_CODE(0x805)
/* in: 4 bytes, the process id; out: none */
#define IOCTL_ALLOW_PROCESS KORVEL_GATE_CODE(0x806)
/* in: 4 bytes, the process id; out: none */
#define IOCTL_DENY_PROCESS KORVEL_GATE_CODE(0x807)
/* in: none; out: none; before the device is closed */
#define IOCTL_STOP_MONITORING KORVEL_GATE_CODE(0x808)

/* The seven requests, in the order of their codes, for code that handles or
   names each of them: X(code, word, least input, least output). The word is
   what korvelctl calls it; the sizes are the least each request needs. */
#define KORVEL_GATE_REQUESTS(X)                \
    X(IOCTL_REGISTER_EVENT, "register", 4, 0)  \
    X(IOCTL_GET_DISPATCH_COUNT, "count", 0, 4) \
    X(IOCTL_GET_GRAY_LIST, "fetch", 0, 0)      \
    X(IOCTL_DISPATCH_DONE, "done", 0, 0)       \
    X(IOCTL_ALLOW_PROCESS, "allow", 4, 0)      \
    X(IOCTL_DENY_PROCESS, "deny", 4, 0)        \
    X(IOCTL_STOP_MONITORING, "stop", 0, 0)

KORVEL_STATIC_ASSERT(IOCTL_REGISTER_EVENT == 0x226004UL, "IOCTL_REGISTER_EVENT");
KORVEL_STATIC_ASSERT(IOCTL_GET_DISPATCH_COUNT == 0x22600CUL, "IOCTL_GET_DISPATCH_COUNT");
KORVEL_STATIC_ASSERT(IOCTL_GET_GRAY_LIST == 0x226010UL, "IOCTL_GET_GRAY_LIST");
KORVEL_STATIC_ASSERT(IOCTL_DISPATCH_DONE == 0x226014UL, "IOCTL_DISPATCH_DONE");
KORVEL_STATIC_ASSERT(IOCTL_ALLOW_PROCESS == 0x226018UL, "IOCTL_ALLOW_PROCESS");
KORVEL_STATIC_ASSERT(IOCTL_DENY_PROCESS == 0x22601CUL, "IOCTL_DENY_PROCESS");
KORVEL_STATIC_ASSERT(IOCTL_STOP_MONITORING == 0x226020UL, "IOCTL_STOP_MONITORING");

/* Where the system's own CTL_CODE is in scope (winioctl.h, the DDK), the
   codes must be what it builds too. */
#if defined(CTL_CODE) && defined(FILE_DEVICE_UNKNOWN) && defined(METHOD_BUFFERED) && defined(FILE_READ_ACCESS)
#define KORVEL_SYSTEM_CODE(function) CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_READ_ACCESS)
KORVEL_STATIC_ASSERT(IOCTL_REGISTER_EVENT == KORVEL_SYSTEM_CODE(0x801), "CTL_CODE: IOCTL_REGISTER_EVENT");
KORVEL_STATIC_ASSERT(IOCTL_GET_DISPATCH_COUNT == KORVEL_SYSTEM_CODE(0x803), "CTL_CODE: IOCTL_GET_DISPATCH_COUNT");
KORVEL_STATIC_ASSERT(IOCTL_GET_GRAY_LIST == KORVEL_SYSTEM_CODE(0x804), "CTL_CODE: IOCTL_GET_GRAY_LIST");
KORVEL_STATIC_ASSERT(IOCTL_DISPATCH_DONE == KORVEL_SYSTEM_CODE(0x805), "CTL_CODE: IOCTL_DISPATCH_DONE");
KORVEL_STATIC_ASSERT(IOCTL_ALLOW_PROCESS == KORVEL_SYSTEM_CODE(0x806), "CTL_CODE: IOCTL_ALLOW_PROCESS");
KORVEL_STATIC_ASSERT(IOCTL_DENY_PROCESS == KORVEL_SYSTEM_CODE(0x807), "CTL_CODE: IOCTL_DENY_PROCESS");
KORVEL_STATIC_ASSERT(IOCTL_STOP_MONITORING == KORVEL_SYSTEM_CODE(0x808), "CTL_CODE: IOCTL_STOP_MONITORING");
#undef KORVEL_SYSTEM_CODE
#endif

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

/* One held process, exactly as the driver writes it: 524 bytes, no padding.
   IOCTL_GET_GRAY_LIST answers with these back to back. */
typedef struct _PROCESS_INFO {
    unsigned long ProcessId;
    wchar_t ImagePath[260]; /* zero-terminated within the field */
} _PROCESS_INFO;

#pragma pack(pop)

#ifdef __cplusplus
}
#endif

KORVEL_STATIC_ASSERT(sizeof(wchar_t) == 2, "ImagePath is UTF-16");
KORVEL_STATIC_ASSERT(sizeof(unsigned long) == 4, "ProcessId is 32-bit");
KORVEL_STATIC_ASSERT(offsetof(_PROCESS_INFO, ProcessId) == 0, "ProcessId comes first");
KORVEL_STATIC_ASSERT(offsetof(_PROCESS_INFO, ImagePath) == 4, "ImagePath follows ProcessId");
KORVEL_STATIC_ASSERT(sizeof(_PROCESS_INFO) == 524, "the driver's record is 524 bytes");

#endif
