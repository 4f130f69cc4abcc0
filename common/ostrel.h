/*
 * The one declaration shared by ostrel.dll, KorvelGUI.exe and the gate
 * driver: the record the driver reports (from gate_protocol.h), the entry the
 * verdict callback sees, the callback's type and the seven exports.
 * Self-contained; C89 and later, C++98 and later, user and kernel mode.
 */
#ifndef OSTREL_COMMON_OSTREL_H
#define OSTREL_COMMON_OSTREL_H

#include "gate_protocol.h"

/* The one-byte flag that C++ calls bool, in every C mode: _Bool from C99 on
   (whatever <stdbool.h> or C23 make of the name bool), a byte before. */
#if defined(__cplusplus)
typedef bool OSTREL_BOOL;
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L
typedef _Bool OSTREL_BOOL;
#else
typedef unsigned char OSTREL_BOOL;
#endif

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

/* One held process of a batch, as the verdict callback sees it. */
typedef struct _CHECK_LIST_ENTRY {
    _PROCESS_INFO* ProcessInfo;
    OSTREL_BOOL Deny; /* false on entry; any non-zero value denies */
} _CHECK_LIST_ENTRY;

#pragma pack(pop)

/* Called on the library's worker thread, once per batch. */
typedef void(__stdcall* CheckListCallback)(_CHECK_LIST_ENTRY** entries, unsigned long count);

KORVEL_STATIC_ASSERT(sizeof(OSTREL_BOOL) == 1, "Deny is one byte");
KORVEL_STATIC_ASSERT(offsetof(_CHECK_LIST_ENTRY, ProcessInfo) == 0, "the pointer comes first");
KORVEL_STATIC_ASSERT(offsetof(_CHECK_LIST_ENTRY, Deny) == sizeof(_PROCESS_INFO*), "Deny comes right after the pointer");
/* 8 bytes in the 32-bit library and console, the only modules that pass it;
   a 64-bit build (the amd64 driver sees only the records) has 8-byte
   pointers, and pack(4) rounds the entry to 12. */
KORVEL_STATIC_ASSERT(sizeof(_CHECK_LIST_ENTRY) == (sizeof(void*) == 4 ? 8 : 12), "natural alignment, 4-byte pack");

/* The exports. Kernel-mode code sees only the records above. */
#ifndef OSTREL_KERNEL_MODE

#ifdef OSTREL_BUILDING_DLL
#define OSTREL_API __declspec(dllexport)
#else
#define OSTREL_API __declspec(dllimport)
#endif

OSTREL_API unsigned long __stdcall Init(CheckListCallback callback);
OSTREL_API unsigned long __stdcall Deinit(void);
OSTREL_API unsigned long __stdcall Install(void);
OSTREL_API unsigned long __stdcall Start(void);
OSTREL_API unsigned long __stdcall Stop(void);
OSTREL_API unsigned long __stdcall Uninstall(void);
OSTREL_API unsigned long __stdcall GetStatus(unsigned long* status);

#endif /* OSTREL_KERNEL_MODE */

#ifdef __cplusplus
}
#endif

#endif
