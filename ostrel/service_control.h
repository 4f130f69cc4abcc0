// A kernel-driver service as the service manager sees it, and which driver
// image this system's kernel loads: one home for the library and korvelctl.
// Failures are utils::SystemError, carrying the Win32 error of the call.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

// One answer of the service manager about a driver service.
struct DriverServiceState {
    bool installed;          // the entry opened for a status query
    bool running;            // dwCurrentState is SERVICE_RUNNING
    DWORD state;             // dwCurrentState; 0 when not installed
    DWORD controlsAccepted;  // dwControlsAccepted; 0 when not installed
    DWORD openError;         // why the entry did not open; ERROR_SUCCESS when it did

    bool StopPending() const { return installed && state == SERVICE_STOP_PENDING; }
    bool Stopped() const { return !installed || state == SERVICE_STOPPED; }
    // The service manager's status says the running service takes no stop
    // control, so ControlService would fail with 1052. A driver without an
    // unload routine may still be reported stoppable: then only
    // ControlService tells.
    bool RefusesStop() const { return running && (controlsAccepted & SERVICE_ACCEPT_STOP) == 0; }
};

// Any refusal to open the entry reads as not installed (openError says why).
// Raises "Can't open SCM" and "Can't query service config".
DriverServiceState QueryDriverService(const std::wstring& serviceName);

// Asks again until `done` holds for the answer or `deadline` (GetTickCount)
// passes, handling the messages sent to this thread meanwhile (a window of
// another thread owned by one of this thread's waits for them). Returns the
// answer it held for; raises `failure` with ERROR_SERVICE_REQUEST_TIMEOUT
// when it never did.
DriverServiceState WaitForDriverService(const std::wstring& serviceName, DWORD deadline, const char* failure,
                                        const std::function<bool(const DriverServiceState&)>& done);
// Waits so for the service to have stopped or gone: "Can't stop service".
DriverServiceState WaitForDriverStopped(const std::wstring& serviceName, DWORD deadline);

// CreateServiceW with normal error control, no group, tag or account.
// Raises "Can't create service": 1072 while an entry of that name is marked
// for deletion, 1073 while one exists.
void CreateDriverService(const std::wstring& serviceName, const std::wstring& displayName,
                         const std::wstring& binaryPath, DWORD serviceType, DWORD startType,
                         const wchar_t* dependencies);
// Raises "Can't start service" (1072 for an entry marked for deletion).
void StartDriverService(const std::wstring& serviceName);
// What the service manager made of a stop control.
enum class StopAnswer {
    Sent,        // the stop is under way
    NotActive,   // the service was not running by then (1062)
    CannotStop,  // a driver without an unload routine (1052); nothing changes
};
// Sends the stop control; does not wait for the stop. Raises "Can't stop service"
// for any other refusal.
StopAnswer StopDriverService(const std::wstring& serviceName);
// Marks the entry for deletion (an entry marked already counts as done) and
// closes its handles before it returns: the entry goes once every handle to
// it is closed. Raises "Can't delete service".
void DeleteDriverService(const std::wstring& serviceName);
// DeleteService only marks an entry; until its last handle closes it still
// opens, and CreateService, ChangeServiceConfig and StartService fail with
// 1072. A change of nothing tells it apart. Asks for SERVICE_CHANGE_CONFIG;
// false for an entry that is not marked, or that cannot be asked.
bool IsMarkedForDeletion(const std::wstring& serviceName);

// The driver image beside a program for this system's kernel:
// `programDir` + i386\korvel.sys on 32-bit Windows, amd64\korvel.sys on
// AMD64. Any other kernel (ARM64, Itanium) has none: raises "No driver for
// this system" with ERROR_NOT_SUPPORTED.
std::wstring DriverImageBeside(const std::wstring& programDir);
