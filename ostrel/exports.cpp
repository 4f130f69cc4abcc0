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

const wchar_t kServiceName[] = L"Zanteth";

// Every service export asks the service manager afresh, then decides.
template <typename Decide>
DWORD WithServiceState(utils::ErrorConvention convention, Decide decide)
{
    return utils::CallExport(convention, [&decide]() -> DWORD {
        bool installed = false;
        bool running = false;
        QueryDriverService(kServiceName, installed, running);
        return decide(installed, running);
    });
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
    return WithServiceState(utils::ErrorConvention::Service, [](bool installed, bool) -> DWORD {
        if (!installed) {
            InstallDriverService(kServiceName, DriverSourcePath(), SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, nullptr);
        }
        return ERROR_SUCCESS;
    });
}

extern "C" unsigned long __stdcall Start(void)
{
    return WithServiceState(utils::ErrorConvention::Service, [](bool installed, bool running) -> DWORD {
        if (!installed) {
            return ERROR_SERVICE_NOT_FOUND;
        }
        if (!running) {
            StartDriverService(kServiceName);
        }
        return ERROR_SUCCESS;
    });
}

extern "C" unsigned long __stdcall Stop(void)
{
    return WithServiceState(utils::ErrorConvention::Service, [](bool installed, bool running) -> DWORD {
        if (!installed) {
            return ERROR_SERVICE_NOT_FOUND;
        }
        if (!running) {
            return ERROR_SERVICE_NOT_ACTIVE;
        }
        StopDriverService(kServiceName);
        return ERROR_SUCCESS;
    });
}

extern "C" unsigned long __stdcall Uninstall(void)
{
    return WithServiceState(utils::ErrorConvention::Service, [](bool installed, bool running) -> DWORD {
        if (!installed) {
            return ERROR_SERVICE_NOT_FOUND;
        }
        if (running) {
            return ERROR_SERVICE_EXISTS;
        }
        UninstallDriverService(kServiceName);
        return ERROR_SUCCESS;
    });
}

extern "C" unsigned long __stdcall GetStatus(unsigned long* status)
{
    return WithServiceState(utils::ErrorConvention::Status, [status](bool installed, bool running) -> DWORD {
        if (installed) {
            *status = running ? 2 : 1;
        }
        return ERROR_SUCCESS;
    });
}
