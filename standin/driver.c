/*
 * Stand-in for the gate driver. The gate device \Device\korvel answers the
 * seven gate requests from a queue of held processes; the control device
 * \Device\korvelctl fills that queue, reads the log of every gate request and
 * arms faults. Nothing here gates real processes. This file creates the two
 * devices and routes their requests.
 */
#include "standin_driver.h"

DRIVER_INITIALIZE DriverEntry;
static DRIVER_UNLOAD Unload;
static DRIVER_DISPATCH DispatchCreate;
static DRIVER_DISPATCH DispatchCleanupClose;
static DRIVER_DISPATCH DispatchDeviceControl;

/* The two SIDs, S-1-5-18 and S-1-5-32-544, and the ACE size: mingw's
   ntddk.h lacks their declarations. */
typedef struct STANDIN_SID {
    UCHAR Revision;
    UCHAR SubAuthorityCount;
    UCHAR IdentifierAuthority[6];
    ULONG SubAuthority[2];
} STANDIN_SID;

static const STANDIN_SID kLocalSystem = {1, 1, {0, 0, 0, 0, 0, 5}, {18, 0}};
static const STANDIN_SID kAdministrators = {1, 2, {0, 0, 0, 0, 0, 5}, {32, 544}};

/* An absolute security descriptor as RtlCreateSecurityDescriptor makes it. */
typedef struct STANDIN_SECURITY_DESCRIPTOR {
    UCHAR Revision;
    UCHAR Sbz1;
    USHORT Control;
    PVOID Owner;
    PVOID Group;
    PACL Sacl;
    PACL Dacl;
} STANDIN_SECURITY_DESCRIPTOR;

NTSYSAPI NTSTATUS NTAPI RtlCreateAcl(PACL Acl, ULONG AclLength, ULONG AclRevision);
NTSYSAPI NTSTATUS NTAPI RtlAddAccessAllowedAce(PACL Acl, ULONG AceRevision, ACCESS_MASK AccessMask, PSID Sid);

/* ACE header, mask, SID */
#define STANDIN_ACE_SIZE (4 + 4 + sizeof(STANDIN_SID))
#define STANDIN_ACL_SIZE (sizeof(ACL) + 2 * STANDIN_ACE_SIZE)

/*
 * Both devices admit SYSTEM and Administrators only, the descriptor of the
 * SDDL string "D:P(A;;GA;;;SY)(A;;GA;;;BA)" that IoCreateDeviceSecure would
 * be given. That call lives in wdmsec.lib, which mingw-w64 does not ship, so
 * this is what it does, by hand: the DACL is set on the new device object
 * before anyone can open it, and FILE_DEVICE_SECURE_OPEN makes the check
 * cover opens of names below the device too. Wine 8 takes the descriptor
 * (ZwSetSecurityObject succeeds) but does not check it when a device is
 * opened: a thread whose Administrators group is deny-only still opens both
 * devices, while a named event with this DACL refuses it (tried here).
 */
static NTSTATUS Protect(PDEVICE_OBJECT device)
{
    UCHAR aclSpace[STANDIN_ACL_SIZE];
    PACL acl = (PACL)aclSpace;
    STANDIN_SECURITY_DESCRIPTOR descriptor;
    HANDLE handle;
    NTSTATUS status = RtlCreateAcl(acl, sizeof(aclSpace), ACL_REVISION);
    if (NT_SUCCESS(status))
        status = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, (PSID)&kLocalSystem);
    if (NT_SUCCESS(status))
        status = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, (PSID)&kAdministrators);
    if (NT_SUCCESS(status))
        status = RtlCreateSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (NT_SUCCESS(status))
        status = RtlSetDaclSecurityDescriptor(&descriptor, TRUE, acl, FALSE);
    if (!NT_SUCCESS(status))
        return status;
    status = ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, NULL, WRITE_DAC, NULL, KernelMode, &handle);
    if (!NT_SUCCESS(status))
        return status;
    status = ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &descriptor);
    ZwClose(handle);
    return status;
}

static void DeleteDevice(PDEVICE_OBJECT device, PCWSTR link)
{
    UNICODE_STRING name;
    if (!device)
        return;
    RtlInitUnicodeString(&name, link);
    IoDeleteSymbolicLink(&name);
    IoDeleteDevice(device);
}

static NTSTATUS MakeDevice(PDRIVER_OBJECT driver, STANDIN_SHARED* shared, STANDIN_ROLE role, PCWSTR deviceName,
                           PCWSTR linkName, PDEVICE_OBJECT* made)
{
    UNICODE_STRING name;
    UNICODE_STRING link;
    PDEVICE_OBJECT device;
    STANDIN_DEVICE_EXTENSION* extension;
    NTSTATUS status;

    *made = NULL;
    RtlInitUnicodeString(&name, deviceName);
    RtlInitUnicodeString(&link, linkName);
    status = IoCreateDevice(driver, sizeof(STANDIN_DEVICE_EXTENSION), &name, FILE_DEVICE_UNKNOWN,
                            FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    extension = (STANDIN_DEVICE_EXTENSION*)device->DeviceExtension;
    extension->role = role;
    extension->shared = shared;
    status = Protect(device);
    if (NT_SUCCESS(status))
        status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    *made = device;
    return STATUS_SUCCESS;
}

static void DeleteAll(STANDIN_SHARED* shared)
{
    CancelPendedOf(shared, NULL);
    DeleteDevice(shared->control, STANDIN_CTL_LINK_NAME);
    DeleteDevice(shared->gate, STANDIN_LINK_NAME);
    PendedStop(shared);
    SharedDestroy(shared);
}

/* The service's key, where the unload leaves its note: it outlives the
   driver, and tests and people read it after the stop. */
static UNICODE_STRING ServiceKey;

static ULONG OpenOnDevices(STANDIN_SHARED* s)
{
    KIRQL irql;
    ULONG open;
    KeAcquireSpinLock(&s->lock, &irql);
    open = s->openHandles + s->controlHandles;
    KeReleaseSpinLock(&s->lock, irql);
    return open;
}

static void NoteValue(HANDLE key, PCWSTR name, ULONG value)
{
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    ZwSetValueKey(key, &valueName, 0, REG_DWORD, &value, sizeof(value));
}

/* STANDIN_UNLOAD_AT_START and _AT_END under the service's key; a note that
   cannot be written changes nothing else. */
static void NoteUnload(ULONG atStart, ULONG atEnd)
{
    OBJECT_ATTRIBUTES attributes;
    HANDLE key;
    DbgPrint("korvel stand-in: unload, %lu handles open at its start, %lu at its end\n", atStart, atEnd);
    if (!ServiceKey.Buffer)
        return;
    InitializeObjectAttributes(&attributes, &ServiceKey, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, NULL, NULL);
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_SET_VALUE, &attributes)))
        return;
    NoteValue(key, STANDIN_UNLOAD_AT_START, atStart);
    NoteValue(key, STANDIN_UNLOAD_AT_END, atEnd);
    ZwClose(key);
}

/* From the unload's start no device of the driver opens any more, as on
   Windows while an unload is pending: the names go (an open by name fails
   with 2, ERROR_FILE_NOT_FOUND) and an open already past its name is refused
   with STATUS_NO_SUCH_DEVICE, which is 2 as well. */
static void RefuseNewOpens(STANDIN_SHARED* s)
{
    UNICODE_STRING link;
    KIRQL irql;
    KeAcquireSpinLock(&s->lock, &irql);
    s->unloadWaits = TRUE;
    KeReleaseSpinLock(&s->lock, irql);
    RtlInitUnicodeString(&link, STANDIN_LINK_NAME);
    IoDeleteSymbolicLink(&link);
    RtlInitUnicodeString(&link, STANDIN_CTL_LINK_NAME);
    IoDeleteSymbolicLink(&link);
}

/*
 * Windows calls a legacy driver's unload only once no file object on its
 * devices is open; until then its service stays STOP_PENDING and new opens
 * fail. Wine calls it at once. So the unload refuses new opens and waits
 * here, in 10 ms steps and at most STANDIN_UNLOAD_WAIT_MS, for the last
 * handle to close, as Windows would have; a handle still open after that is
 * counted in the note.
 */
static VOID NTAPI Unload(PDRIVER_OBJECT driver)
{
    STANDIN_SHARED* s;
    ULONG atStart;
    ULONG waited = 0;
    LARGE_INTEGER step;
    if (!driver->DeviceObject)
        return;
    s = SharedOf(driver->DeviceObject);
    RefuseNewOpens(s);
    atStart = OpenOnDevices(s);
    step.QuadPart = -10 * 10000LL; /* 10 ms, relative */
    while (OpenOnDevices(s) && waited < STANDIN_UNLOAD_WAIT_MS) {
        KeDelayExecutionThread(KernelMode, FALSE, &step);
        waited += 10;
    }
    NoteUnload(atStart, OpenOnDevices(s));
    DeleteAll(s);
    if (ServiceKey.Buffer) {
        ExFreePoolWithTag(ServiceKey.Buffer, STANDIN_POOL_TAG);
        ServiceKey.Buffer = NULL;
    }
}

/* A driver without an unload routine cannot be stopped: Windows then fails
   ControlService with 1052 (Wine accepts the stop and stays STOP_PENDING). */
void SetUnloadable(PDRIVER_OBJECT driver, BOOLEAN unloadable)
{
    driver->DriverUnload = unloadable ? Unload : NULL;
}

static void KeepServiceKey(PCUNICODE_STRING registryPath)
{
    ServiceKey.Buffer = NULL;
    if (!registryPath || !registryPath->Length)
        return;
    ServiceKey.Buffer = (PWCH)ExAllocatePoolWithTag(NonPagedPool, registryPath->Length, STANDIN_POOL_TAG);
    if (!ServiceKey.Buffer)
        return;
    RtlCopyMemory(ServiceKey.Buffer, registryPath->Buffer, registryPath->Length);
    ServiceKey.Length = registryPath->Length;
    ServiceKey.MaximumLength = registryPath->Length;
}

static NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

static BOOLEAN IsGate(PDEVICE_OBJECT device)
{
    return ((STANDIN_DEVICE_EXTENSION*)device->DeviceExtension)->role == STANDIN_GATE_DEVICE;
}

/* An open counted here is marked in its file object (FsContext2 is the
   driver's own on a device that is no file system), so that only such an
   open is counted off at its close: under Wine CreateFileW succeeds whatever
   this returns, and a refused open still closes later. */
#define STANDIN_COUNTED_OPEN ((PVOID)1)

static NTSTATUS NTAPI DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    STANDIN_SHARED* s = SharedOf(device);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    KIRQL irql;
    BOOLEAN refused;
    KeAcquireSpinLock(&s->lock, &irql);
    refused = s->unloadWaits;
    if (!refused && !IsGate(device))
        ++s->controlHandles;
    KeReleaseSpinLock(&s->lock, irql);
    irp->IoStatus.Information = 0;
    if (refused)
        return Complete(irp, STATUS_NO_SUCH_DEVICE);
    if (IsGate(device))
        GateOpened(s);
    if (file)
        file->FsContext2 = STANDIN_COUNTED_OPEN;
    return Complete(irp, STATUS_SUCCESS);
}

static BOOLEAN Counted(PFILE_OBJECT file)
{
    return !file || file->FsContext2 == STANDIN_COUNTED_OPEN;
}

/* Wine never sends IRP_MJ_CLEANUP, so the close does the same; doing it twice
   changes nothing. */
static NTSTATUS NTAPI DispatchCleanupClose(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (IsGate(device)) {
        STANDIN_SHARED* s = SharedOf(device);
        GateClosing(s, stack->FileObject);
        if (stack->MajorFunction == IRP_MJ_CLOSE && Counted(stack->FileObject)) {
            KIRQL irql;
            KeAcquireSpinLock(&s->lock, &irql);
            if (s->openHandles)
                --s->openHandles;
            KeReleaseSpinLock(&s->lock, irql);
        }
    } else if (stack->MajorFunction == IRP_MJ_CLOSE && Counted(stack->FileObject)) {
        STANDIN_SHARED* s = SharedOf(device);
        KIRQL irql;
        KeAcquireSpinLock(&s->lock, &irql);
        if (s->controlHandles)
            --s->controlHandles;
        KeReleaseSpinLock(&s->lock, irql);
    }
    irp->IoStatus.Information = 0;
    return Complete(irp, STATUS_SUCCESS);
}

static NTSTATUS NTAPI DispatchDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status;
    irp->IoStatus.Information = 0;
    status = IsGate(device) ? GateDeviceControl(SharedOf(device), irp, stack)
                            : ControlDeviceControl(SharedOf(device), irp, stack);
    if (status == STATUS_PENDING)
        return status; /* marked pending; it completes elsewhere */
    return Complete(irp, status);
}

POOL_TYPE StandinNonPagedPool = NonPagedPoolExecute;
ULONG StandinHostProcessId;

/* NonPagedPoolNx from Windows 8 (6.2) on. */
static POOL_TYPE StandinPoolFor(const RTL_OSVERSIONINFOW* version)
{
    if (version->dwMajorVersion > 6 || (version->dwMajorVersion == 6 && version->dwMinorVersion >= 2))
        return NonPagedPoolNx;
    return NonPagedPoolExecute;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    STANDIN_SHARED* shared;
    NTSTATUS status;
    RTL_OSVERSIONINFOW version;

    /* Before the first allocation. */
    RtlZeroMemory(&version, sizeof(version));
    version.dwOSVersionInfoSize = sizeof(version);
    status = RtlGetVersion(&version);
    if (!NT_SUCCESS(status))
        return status;
    StandinNonPagedPool = StandinPoolFor(&version);
    StandinHostProcessId = (ULONG)(ULONG_PTR)PsGetCurrentProcessId();

    status = SharedCreate(&shared);
    if (!NT_SUCCESS(status))
        return status;
    status = PendedStart(shared);
    if (!NT_SUCCESS(status)) {
        SharedDestroy(shared);
        return status;
    }

    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanupClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchCleanupClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->DriverUnload = Unload;

    status = MakeDevice(driver, shared, STANDIN_GATE_DEVICE, STANDIN_DEVICE_NAME, STANDIN_LINK_NAME, &shared->gate);
    if (NT_SUCCESS(status))
        status = MakeDevice(driver, shared, STANDIN_CONTROL_DEVICE, STANDIN_CTL_DEVICE_NAME, STANDIN_CTL_LINK_NAME,
                            &shared->control);
    if (!NT_SUCCESS(status))
        DeleteAll(shared);
    else
        KeepServiceKey(registryPath);
    return status;
}
