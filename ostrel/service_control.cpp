#include "service_control.h"

#include "errors.h"
#include "handles.h"
#include "sent_message_wait.h"

#include <algorithm>

namespace {

// Between two questions while a wait lasts.
const DWORD kPollMs = 20;

SC_HANDLE OpenScm(DWORD access)
{
    SC_HANDLE hScm = ::OpenSCManagerW(nullptr, nullptr, access);
    if (hScm == nullptr) {
        utils::ThrowLastError("Can't open SCM");
    }
    return hScm;
}

// Runs `action` on the service opened with `access`; the guards close the
// service handle first, then the manager's, before this returns. By design a
// guard only closes: the helpers use their own copy of the raw handle.
template <typename Action>
void WithService(const std::wstring& serviceName, DWORD scmAccess, DWORD access, Action action)
{
    SC_HANDLE hScm = OpenScm(scmAccess);
    utils::ScopedScmHandle scmGuard(hScm);
    SC_HANDLE hService = ::OpenServiceW(hScm, serviceName.c_str(), access);
    if (hService == nullptr) {
        utils::ThrowLastError("Can't open service");
    }
    utils::ScopedScmHandle serviceGuard(hService);
    action(hService);
}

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
        if (!reinterpret_cast<IsWow64Process2Fn>(reinterpret_cast<void*>(found))(::GetCurrentProcess(), &processMachine,
                                                                                 &nativeMachine)) {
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

}  // namespace

DriverServiceState QueryDriverService(const std::wstring& serviceName)
{
    DriverServiceState service = {false, false, 0, 0, ERROR_SUCCESS};
    SC_HANDLE hScm = OpenScm(SC_MANAGER_CONNECT);
    utils::ScopedScmHandle scmGuard(hScm);

    SC_HANDLE hService = ::OpenServiceW(hScm, serviceName.c_str(), SERVICE_QUERY_STATUS);
    if (hService == nullptr) {
        service.openError = ::GetLastError();
        return service;  // any refusal reads as not installed
    }
    service.installed = true;
    utils::ScopedScmHandle serviceGuard(hService);
    SERVICE_STATUS serviceStatus = {};
    if (!::QueryServiceStatus(hService, &serviceStatus)) {
        utils::ThrowLastError("Can't query service config");
    }
    service.state = serviceStatus.dwCurrentState;
    service.controlsAccepted = serviceStatus.dwControlsAccepted;
    service.running = serviceStatus.dwCurrentState == SERVICE_RUNNING;
    return service;
}

// Asked only while a caller waits for a change it made or met: never an
// idle poll.
DriverServiceState WaitForDriverService(const std::wstring& serviceName, DWORD deadline, const char* failure,
                                        const std::function<bool(const DriverServiceState&)>& done)
{
    for (;;) {
        const DriverServiceState service = QueryDriverService(serviceName);
        if (done(service)) {
            return service;
        }
        const DWORD now = ::GetTickCount();
        if (static_cast<LONG>(deadline - now) <= 0) {
            throw utils::SystemError(failure, ERROR_SERVICE_REQUEST_TIMEOUT);
        }
        utils::WaitHandlingSentMessages(0, nullptr, std::min<DWORD>(deadline - now, kPollMs));
    }
}

DriverServiceState WaitForDriverStopped(const std::wstring& serviceName, DWORD deadline)
{
    return WaitForDriverService(serviceName, deadline, "Can't stop service",
                                [](const DriverServiceState& service) { return service.Stopped(); });
}

void CreateDriverService(const std::wstring& serviceName, const std::wstring& displayName,
                         const std::wstring& binaryPath, DWORD serviceType, DWORD startType,
                         const wchar_t* dependencies)
{
    SC_HANDLE hScm = OpenScm(SC_MANAGER_CREATE_SERVICE);
    utils::ScopedScmHandle scmGuard(hScm);
    // A kernel driver's image path is a file name, not a command line, so it
    // is stored unquoted: quotes would become part of the name.
    SC_HANDLE hService = ::CreateServiceW(hScm, serviceName.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS,
                                          serviceType, startType, SERVICE_ERROR_NORMAL, binaryPath.c_str(), nullptr,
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

StopAnswer StopDriverService(const std::wstring& serviceName)
{
    StopAnswer answer = StopAnswer::Sent;
    WithService(serviceName, SC_MANAGER_CONNECT, SERVICE_STOP, [&answer](SC_HANDLE hService) {
        SERVICE_STATUS serviceStatus = {};
        if (!::ControlService(hService, SERVICE_CONTROL_STOP, &serviceStatus)) {
            switch (::GetLastError()) {
            case ERROR_SERVICE_NOT_ACTIVE:
                answer = StopAnswer::NotActive;  // stopped by someone else meanwhile
                break;
            case ERROR_INVALID_SERVICE_CONTROL:
                answer = StopAnswer::CannotStop;
                break;
            default:
                utils::ThrowLastError("Can't stop service");
            }
        }
    });
    return answer;
}

void DeleteDriverService(const std::wstring& serviceName)
{
    WithService(serviceName, GENERIC_WRITE, DELETE, [](SC_HANDLE hService) {
        if (!::DeleteService(hService) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
            utils::ThrowLastError("Can't delete service");
        }
    });
}

bool IsMarkedForDeletion(const std::wstring& serviceName)
{
    SC_HANDLE hScm = OpenScm(SC_MANAGER_CONNECT);
    utils::ScopedScmHandle scmGuard(hScm);
    SC_HANDLE hService = ::OpenServiceW(hScm, serviceName.c_str(), SERVICE_CHANGE_CONFIG);
    if (hService == nullptr) {
        return false;
    }
    utils::ScopedScmHandle serviceGuard(hService);
    if (::ChangeServiceConfigW(hService, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr)) {
        return false;
    }
    return ::GetLastError() == ERROR_SERVICE_MARKED_FOR_DELETE;
}

std::wstring DriverImageBeside(const std::wstring& programDir)
{
    switch (ThisDriverSystem()) {
    case DriverSystem::I386:
        return programDir + L"i386\\korvel.sys";
    case DriverSystem::Amd64:
        return programDir + L"amd64\\korvel.sys";
    case DriverSystem::Unsupported:
        break;
    }
    throw utils::SystemError("No driver for this system", ERROR_NOT_SUPPORTED);
}
