#include <windows.h>

#include <optional>

#include "errors.h"
#include "ostrel.h"
#include "service.h"
#include "zanteth.h"

namespace {

// g_monitor is built by the load-time initialisation. Its constructor may
// raise ("Unable to create event"), and an exception leaving a static
// initialiser would end the host; so the failure leaves g_monitor empty, and
// DllMain then refuses the load.
std::optional<Zanteth> BuildMonitor() noexcept
{
    try {
        return std::optional<Zanteth>(std::in_place, KORVEL_DEVICE_NAME);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<Zanteth> g_monitor = BuildMonitor();

const wchar_t* const kServiceName = kDriverServiceName;

// How long Stop, and Start or Uninstall on a stop still pending, wait for the
// driver to unload. The console's window waits with them.
const DWORD kStopWaitMs = 10000;

// Every service export asks the service manager afresh, then decides.
template <typename Decide>
DWORD WithServiceState(utils::ErrorConvention convention, Decide decide)
{
    return utils::CallExport(convention, [&decide]() -> DWORD { return decide(QueryDriverService(kServiceName)); });
}

// While this process stops the driver its monitor lets go of the device,
// which would keep the driver loaded, and takes it again afterwards (once
// the service runs again).
class DeviceHold {
public:
    explicit DeviceHold(DWORD deadline) { g_monitor->HoldOffDevice(deadline); }
    ~DeviceHold() { g_monitor->LetDeviceBack(); }
    DeviceHold(const DeviceHold&) = delete;
    DeviceHold& operator=(const DeviceHold&) = delete;
};

// A stop still pending is not a stop done: wait for it before going on.
void FinishPendingStop(const DriverServiceState& service)
{
    if (service.StopPending()) {
        const DWORD deadline = ::GetTickCount() + kStopWaitMs;
        DeviceHold hold(deadline);
        WaitForDriverStopped(kServiceName, deadline);
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    // Without its monitor the library can serve no export: refuse the load.
    if (reason == DLL_PROCESS_ATTACH && !g_monitor) {
        return FALSE;
    }
    return TRUE;
}

extern "C" unsigned long __stdcall Init(CheckListCallback callback)
{
    return utils::CallExport(utils::ErrorConvention::Monitor, [callback] { return g_monitor->Init(callback); });
}

extern "C" unsigned long __stdcall Deinit(void)
{
    return utils::CallExport(utils::ErrorConvention::Monitor, [] { return g_monitor->Deinit(); });
}

extern "C" unsigned long __stdcall Install(void)
{
    return WithServiceState(utils::ErrorConvention::Service, [](const DriverServiceState& service) -> DWORD {
        if (!service.installed) {
            InstallDriverService(kServiceName, DriverSourcePath(), SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, nullptr);
            return ERROR_SUCCESS;
        }
        // An entry marked for deletion still opens, but goes with its last
        // handle: reporting it installed would leave nothing installed.
        return IsMarkedForDeletion(kServiceName) ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SUCCESS;
    });
}

extern "C" unsigned long __stdcall Start(void)
{
    return WithServiceState(utils::ErrorConvention::Service, [](const DriverServiceState& service) -> DWORD {
        if (!service.installed) {
            return ERROR_SERVICE_NOT_FOUND;
        }
        if (!service.running) {
            FinishPendingStop(service);
            StartDriverService(kServiceName);
            g_monitor->DriverStarted();
        }
        return ERROR_SUCCESS;
    });
}

// The monitor's handle is closed before the stop is sent: the driver unloads
// only once no handle of its devices is open. Returns once it has. A driver
// that cannot be stopped (no unload routine) is told at once, 1052, and
// nothing is waited for: the service manager says so in its status, or
// ControlService does.
extern "C" unsigned long __stdcall Stop(void)
{
    return WithServiceState(utils::ErrorConvention::Service, [](const DriverServiceState& service) -> DWORD {
        if (!service.installed) {
            return ERROR_SERVICE_NOT_FOUND;
        }
        if (!service.running && !service.StopPending()) {
            return ERROR_SERVICE_NOT_ACTIVE;
        }
        if (service.RefusesStop()) {
            return ERROR_INVALID_SERVICE_CONTROL;
        }
        const DWORD deadline = ::GetTickCount() + kStopWaitMs;
        DeviceHold hold(deadline);
        if (service.running) {
            switch (StopDriverService(kServiceName)) {
            case StopAnswer::CannotStop:
                return ERROR_INVALID_SERVICE_CONTROL;  // the hold lets the monitor's device back
            case StopAnswer::NotActive:
                return ERROR_SUCCESS;
            case StopAnswer::Sent:
                break;
            }
        }
        WaitForDriverStopped(kServiceName, deadline);
        return ERROR_SUCCESS;
    });
}

extern "C" unsigned long __stdcall Uninstall(void)
{
    return WithServiceState(utils::ErrorConvention::Service, [](const DriverServiceState& service) -> DWORD {
        if (!service.installed) {
            return ERROR_SERVICE_NOT_FOUND;
        }
        if (service.running) {
            return ERROR_SERVICE_EXISTS;
        }
        FinishPendingStop(service);
        UninstallDriverService(kServiceName);
        return ERROR_SUCCESS;
    });
}

extern "C" unsigned long __stdcall GetStatus(unsigned long* status)
{
    return WithServiceState(utils::ErrorConvention::Status, [status](const DriverServiceState& service) -> DWORD {
        if (service.installed) {
            *status = service.running ? 2 : 1;
        }
        return ERROR_SUCCESS;
    });
}
