/*
 * Compiled, not run, in every C and C++ mode by check_headers.cmake. The
 * shared headers must stand alone and stay correct whichever of the system's
 * headers come before or after them; every check is made at compile time.
 */
#if defined(HEADER_TU_STDBOOL_FIRST)
#include <stdbool.h>
#elif defined(HEADER_TU_WINDOWS_FIRST)
#include <windows.h>
#elif defined(HEADER_TU_KERNEL)
#define OSTREL_KERNEL_MODE
#include <ntddk.h>
#endif

#include "ostrel.h"

#if defined(HEADER_TU_STDBOOL_AFTER)
#include <stdbool.h>
#elif defined(HEADER_TU_WINDOWS_AFTER)
#include <windows.h>
#endif

/* The codes again after whatever came last: the system's CTL_CODE agrees. */
#if defined(CTL_CODE)
KORVEL_STATIC_ASSERT(IOCTL_GET_GRAY_LIST == CTL_CODE(FILE_DEVICE_UNKNOWN, 0x804, METHOD_BUFFERED, FILE_READ_ACCESS),
                     "fetch code");
#endif

/* A bool of the language, where it has one, goes into Deny unchanged. */
#if defined(__cplusplus) || defined(__bool_true_false_are_defined) || \
    (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 202311L)
#define HEADER_TU_TRUE true
#else
#define HEADER_TU_TRUE 1
#endif

static _PROCESS_INFO info;
static wchar_t path[sizeof(info.ImagePath) / sizeof(info.ImagePath[0])];

#ifndef OSTREL_KERNEL_MODE
static void __stdcall Callback(_CHECK_LIST_ENTRY** entries, unsigned long count)
{
    unsigned long i;
    for (i = 0; i < count; ++i) {
        entries[i]->Deny = HEADER_TU_TRUE;
    }
}
static CheckListCallback callback = Callback;
static unsigned long(__stdcall* const exports[])(void) = {Deinit, Install, Start, Stop, Uninstall};
#endif

int header_tu(void);
int header_tu(void)
{
    _CHECK_LIST_ENTRY entry;
    entry.ProcessInfo = &info;
    entry.Deny = HEADER_TU_TRUE;
    path[0] = info.ImagePath[0];
#ifndef OSTREL_KERNEL_MODE
    (void)callback;
    (void)exports;
    (void)Init;
    (void)GetStatus;
#endif
    return entry.Deny ? (int)sizeof(KORVEL_DEVICE_PATH) : 0;
}
