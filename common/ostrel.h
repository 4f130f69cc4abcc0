/*
 * The one declaration shared by ostrel.dll, KorvelGUI.exe and the gate
 * driver: the record the driver reports, the entry the verdict callback sees,
 * the callback's type and the seven exports. C and C++, user and kernel mode.
 */
#ifndef OSTREL_COMMON_OSTREL_H
#define OSTREL_COMMON_OSTREL_H

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)

/* One held process, exactly as the driver writes it: 524 bytes, no padding. */
typedef struct _PROCESS_INFO {
    unsigned long ProcessId;
    wchar_t ImagePath[260]; /* zero-terminated within the field */
} _PROCESS_INFO;

#ifndef __cplusplus
typedef unsigned char bool;
#endif

/* One held process of a batch, as the verdict callback sees it. */
typedef struct _CHECK_LIST_ENTRY {
    _PROCESS_INFO* ProcessInfo;
    bool Deny; /* false on entry; any non-zero value denies */
} _CHECK_LIST_ENTRY;

#pragma pack(pop)

/* Called on the library's worker thread, once per batch. */
typedef void(__stdcall* CheckListCallback)(_CHECK_LIST_ENTRY** entries, unsigned long count);

#ifdef __cplusplus
#define OSTREL_STATIC_ASSERT(c, m) static_assert(c, m)
#define OSTREL_OFFSETOF(t, f) __builtin_offsetof(t, f)
#else
#define OSTREL_STATIC_ASSERT(c, m) _Static_assert(c, m)
#define OSTREL_OFFSETOF(t, f) __builtin_offsetof(t, f)
#endif

OSTREL_STATIC_ASSERT(sizeof(wchar_t) == 2, "ImagePath is UTF-16");
OSTREL_STATIC_ASSERT(sizeof(unsigned long) == 4, "ProcessId is 32-bit");
OSTREL_STATIC_ASSERT(sizeof(_PROCESS_INFO) == 524, "the driver's record is 524 bytes");
OSTREL_STATIC_ASSERT(OSTREL_OFFSETOF(_PROCESS_INFO, ImagePath) == 4, "ImagePath follows ProcessId");
OSTREL_STATIC_ASSERT(sizeof(bool) == 1, "Deny is one byte");
OSTREL_STATIC_ASSERT(OSTREL_OFFSETOF(_CHECK_LIST_ENTRY, Deny) == sizeof(_PROCESS_INFO*),
                     "Deny comes right after the pointer");
OSTREL_STATIC_ASSERT(sizeof(_CHECK_LIST_ENTRY) == 8, "natural alignment on x86");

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
