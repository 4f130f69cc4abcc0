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

struct ServiceState {
    bool installed;
    bool running;
    DWORD state;  // dwCurrentState; 0 when not installed
    bool StopPending() const { return installed && state == SERVICE_STOP_PENDING; }
};

// Every service export asks the service manager afresh, then decides.
template <typename Decide>
DWORD WithServiceState(utils::ErrorConvention convention, Decide decide)
{
    return utils::CallExport(convention, [&decide]() -> DWORD {
        ServiceState service = {false, false, 0};
        QueryDriverService(kServiceName, service.installed, service.running, service.state);
        return decide(service);
    });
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
void FinishPendingStop(const ServiceState& service)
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
    return WithServiceState(utils::ErrorConvention::Service, [](const ServiceState& service) -> DWORD {
        if (!service.installed) {
            InstallDriverService(kServiceName, DriverSourcePath(), SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, nullptr);
        }
        return ERROR_SUCCESS;
    });
}

extern "C" unsigned long __stdcall Start(void)
{
    return WithServiceState(utils::ErrorConvention::Service, [](const ServiceState& service) -> DWORD {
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
// only once no handle of its devices is open. Returns once it has.
extern "C" unsigned long __stdcall Stop(void)
{
    return WithServiceState(utils::ErrorConvention::Service, [](const ServiceState& service) -> DWORD {
        if (!service.installed) {
            return ERROR_SERVICE_NOT_FOUND;
        }
        if (!service.running && !service.StopPending()) {
            return ERROR_SERVICE_NOT_ACTIVE;
        }
        const DWORD deadline = ::GetTickCount() + kStopWaitMs;
        DeviceHold hold(deadline);
        if (!service.running || StopDriverService(kServiceName)) {
            WaitForDriverStopped(kServiceName, deadline);
        }
        return ERROR_SUCCESS;
    });
}

extern "C" unsigned long __stdcall Uninstall(void)
{
    return WithServiceState(utils::ErrorConvention::Service, [](const ServiceState& service) -> DWORD {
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
    return WithServiceState(utils::ErrorConvention::Status, [status](const ServiceState& service) -> DWORD {
        if (service.installed) {
            *status = service.running ? 2 : 1;
        }
        return ERROR_SUCCESS;
    });
}
