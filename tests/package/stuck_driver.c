/* A kernel driver that cannot be stopped: it has no unload routine, as a
   gate driver that refuses to go may have none. */
#include <ntddk.h>

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    (void)driver;
    (void)registryPath;
    return STATUS_SUCCESS;
}
