#include <windows.h>

#include <new>

#include "errors.h"
#include "ostrel.h"
#include "service.h"
#include "zanteth.h"

namespace {

// g_monitor lives in static storage, built by the load-time initialisation.
// Its constructor may raise ("Unable to create event"); an exception leaving
// a static initialiser would terminate the host, so it is caught here and the
// failure makes DllMain refuse the load instead.
class MonitorStorage {
public:
    MonitorStorage() : m_built(false)
    {
        try {
            new (m_storage) Zanteth(KORVEL_DEVICE_NAME);
            m_built = true;
        } catch (...) {
        }
    }
    ~MonitorStorage()
    {
        if (m_built) {
            Get()->~Zanteth();
        }
    }
    MonitorStorage(const MonitorStorage&) = delete;
    MonitorStorage& operator=(const MonitorStorage&) = delete;

    Zanteth* Get() { return m_built ? std::launder(reinterpret_cast<Zanteth*>(m_storage)) : nullptr; }

private:
    alignas(Zanteth) unsigned char m_storage[sizeof(Zanteth)];
    bool m_built;
};

MonitorStorage g_monitor;

// Null when the monitor could not be built; the load then fails.
Zanteth* Monitor() { return g_monitor.Get(); }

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
    if (reason == DLL_PROCESS_ATTACH && Monitor() == nullptr) {
        return FALSE;
    }
    return TRUE;
}

extern "C" unsigned long __stdcall Init(CheckListCallback callback)
{
    return utils::CallExport(utils::ErrorConvention::Monitor, [callback] { return Monitor()->Init(callback); });
}

extern "C" unsigned long __stdcall Deinit(void)
{
    return utils::CallExport(utils::ErrorConvention::Monitor, [] { return Monitor()->Deinit(); });
}

extern "C" unsigned long __stdcall Install(void)
{
    return WithServiceState(utils::ErrorConvention::Service, [](bool installed, bool) -> DWORD {
        if (!installed) {
            std::wstring fullPath = GetProgramDir() + L"i386\\korvel.sys";
            InstallDriverService(kServiceName, fullPath, SERVICE_KERNEL_DRIVER, SERVICE_AUTO_START, nullptr);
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
