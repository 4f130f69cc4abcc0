#include "service.h"

#include "driver_source.h"
#include "errors.h"
#include "handles.h"
#include "sent_message_wait.h"
#include "system_paths.h"

#include <algorithm>
#include <stdexcept>

namespace {

enum class DriverSystem { I386, Amd64, Unsupported };

DriverSystem FromMachine(USHORT nativeMachine)
{
    switch (nativeMachine) {
    case IMAGE_FILE_MACHINE_I386:
        return DriverSystem::I386;
    case IMAGE_FILE_MACHINE_AMD64:
        return DriverSystem::Amd64;
    default:
        return DriverSystem::Unsupported;
    }
}

// The kernel's architecture. IsWow64Process2 (Windows 10 1511 on) is the
// only call that tells an ARM64 kernel from an AMD64 one to an x86 process:
// GetNativeSystemInfo there reports the emulated architecture. Before it,
// WOW64 ran x86 programs on AMD64 and Itanium only.
DriverSystem ThisDriverSystem()
{
    using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC found = kernel32 != nullptr ? ::GetProcAddress(kernel32, "IsWow64Process2") : nullptr;
    if (found != nullptr) {
        USHORT processMachine = IMAGE_FILE_MACHINE_UNKNOWN;
        USHORT nativeMachine = IMAGE_FILE_MACHINE_UNKNOWN;
        if (!reinterpret_cast<IsWow64Process2Fn>(reinterpret_cast<void*>(found))(::GetCurrentProcess(),
                                                                                  &processMachine, &nativeMachine)) {
            utils::ThrowLastError("Can't read the system's architecture");
        }
        return FromMachine(nativeMachine);
    }
    BOOL wow64 = FALSE;
    if (!::IsWow64Process(::GetCurrentProcess(), &wow64)) {
        utils::ThrowLastError("Can't tell whether the process runs under WOW64");
    }
    SYSTEM_INFO info = {};
    ::GetNativeSystemInfo(&info);
    if (!wow64) {
        return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_INTEL ? DriverSystem::I386
                                                                             : DriverSystem::Unsupported;
    }
    return info.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ? DriverSystem::Amd64
                                                                         : DriverSystem::Unsupported;
}

// Past the redirection. A file that is not there is deleted already; one
// that stays (still loaded, or locked) is a failure of the uninstall.
void DeleteDriverFile(const std::wstring& serviceName)
{
    if (!::DeleteFileW(InstalledDriverFile(serviceName).c_str())) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            throw utils::SystemError("Can't delete driver file", error);
        }
    }
}

// Between two looks at a stopping service.
const DWORD kStopPollMs = 20;

SC_HANDLE OpenScm(DWORD access)
{
    SC_HANDLE hScm = ::OpenSCManagerW(nullptr, nullptr, access);
    if (hScm == nullptr) {
        utils::ThrowLastError("Can't open SCM");
    }
    return hScm;
}

SC_HANDLE OpenDriverService(SC_HANDLE hScm, const std::wstring& serviceName, DWORD access)
{
    SC_HANDLE hService = ::OpenServiceW(hScm, serviceName.c_str(), access);
    if (hService == nullptr) {
        utils::ThrowLastError("Can't open service");
    }
    return hService;
}

// Runs `action` on the service opened with `access`; the guards close the
// service handle first, then the manager's. By design a guard only
// closes: the helpers use their own copy of the raw handle beside it.
template <typename Action>
void WithService(const std::wstring& serviceName, DWORD scmAccess, DWORD access, Action action)
{
    SC_HANDLE hScm = OpenScm(scmAccess);
    utils::ScopedScmHandle scmGuard(hScm);
    SC_HANDLE hService = OpenDriverService(hScm, serviceName, access);
    utils::ScopedScmHandle serviceGuard(hService);
    action(hService);
}

}  // namespace

const wchar_t kDriverServiceName[] = L"Zanteth";

std::wstring DriverSourcePath()
{
    switch (ThisDriverSystem()) {
    case DriverSystem::I386:
        return GetProgramDir() + L"i386\\korvel.sys";
    case DriverSystem::Amd64:
        return GetProgramDir() + L"amd64\\korvel.sys";
    case DriverSystem::Unsupported:
        break;
    }
    throw std::runtime_error("No driver for this system");
}

void QueryDriverService(const std::wstring& serviceName, bool& installed, bool& running, DWORD& state)
{
    installed = false;
    running = false;
    state = 0;
    SC_HANDLE hScm = OpenScm(SC_MANAGER_CONNECT);
    utils::ScopedScmHandle scmGuard(hScm);

    SC_HANDLE hService = ::OpenServiceW(hScm, serviceName.c_str(), SERVICE_QUERY_STATUS);
    installed = hService != nullptr;
    if (!installed) {
        return;  // any refusal reads as not installed
    }
    utils::ScopedScmHandle serviceGuard(hService);
    SERVICE_STATUS serviceStatus = {};
    if (!::QueryServiceStatus(hService, &serviceStatus)) {
        utils::ThrowLastError("Can't query service config");
    }
    state = serviceStatus.dwCurrentState;
    running = serviceStatus.dwCurrentState == SERVICE_RUNNING;
}

// A stop is asked of the service manager and carried out when the driver's
// last handle closes: a question asked while this thread waits for it, not
// an idle poll.
void WaitForDriverStopped(const std::wstring& serviceName, DWORD deadline)
{
    for (;;) {
        bool installed = false;
        bool running = false;
        DWORD state = 0;
        QueryDriverService(serviceName, installed, running, state);
        if (!installed || state == SERVICE_STOPPED) {
            return;
        }
        const DWORD now = ::GetTickCount();
        if (static_cast<LONG>(deadline - now) <= 0) {
            throw utils::SystemError("Can't stop service", ERROR_SERVICE_REQUEST_TIMEOUT);
        }
        const DWORD slice = std::min<DWORD>(deadline - now, kStopPollMs);
        utils::WaitHandlingSentMessages(0, nullptr, slice);
    }
}

void InstallDriverService(const std::wstring& serviceName, const std::wstring& sourcePath, DWORD serviceType,
                          DWORD startType, const wchar_t* dependencies)
{
    std::wstring targetPath = InstalledDriverPath(serviceName);
    if (serviceType == SERVICE_KERNEL_DRIVER) {
        CopyDriverFile(sourcePath, InstalledDriverFile(serviceName));
    }
    SC_HANDLE hScm = OpenScm(SC_MANAGER_CREATE_SERVICE);
    utils::ScopedScmHandle scmGuard(hScm);

    std::wstring displayName = serviceName + L" Driver";
    // A kernel driver's image path is a file name, not a command line, so it
    // is stored unquoted: quotes would become part of the name.
    SC_HANDLE hService = ::CreateServiceW(hScm, serviceName.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                                          serviceType, startType, SERVICE_ERROR_NORMAL, targetPath.c_str(), nullptr,
                                          nullptr, dependencies, nullptr, nullptr);
    if (hService == nullptr) {
        utils::ThrowLastError("Can't create service");
    }
    utils::ScopedScmHandle serviceGuard(hService);
}

void StartDriverService(const std::wstring& serviceName)
{
    WithService(serviceName, SC_MANAGER_CONNECT, SERVICE_START, [](SC_HANDLE hService) {
        if (!::StartServiceW(hService, 0, nullptr)) {
            utils::ThrowLastError("Can't start service");
        }
    });
}

bool StopDriverService(const std::wstring& serviceName)
{
    bool sent = true;
    WithService(serviceName, SC_MANAGER_CONNECT, SERVICE_STOP, [&sent](SC_HANDLE hService) {
        SERVICE_STATUS serviceStatus = {};
        if (!::ControlService(hService, SERVICE_CONTROL_STOP, &serviceStatus)) {
            if (::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
                utils::ThrowLastError("Can't stop service");
            }
            sent = false;  // stopped by someone else meanwhile
        }
    });
    return sent;
}

void UninstallDriverService(const std::wstring& serviceName)
{
    WithService(serviceName, GENERIC_WRITE, DELETE, [&serviceName](SC_HANDLE hService) {
        if (!::DeleteService(hService) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
            utils::ThrowLastError("Can't delete service");
        }
        // Both handles are still open here.
        DeleteDriverFile(serviceName);
    });
}
