#include "service.h"

#include "driver_source.h"
#include "errors.h"
#include "handles.h"

namespace {

std::wstring InstalledDriverPath(const std::wstring& serviceName)
{
    return GetWindowsDir() + L"\\System32\\Drivers\\" + serviceName + L".sys";
}

SC_HANDLE OpenScm(DWORD access)
{
    SC_HANDLE hScm = ::OpenSCManagerW(nullptr, nullptr, access);
    if (hScm == nullptr) {
        throw utils::SystemError("Can't open SCM");
    }
    return hScm;
}

SC_HANDLE OpenDriverService(SC_HANDLE hScm, const std::wstring& serviceName, DWORD access)
{
    SC_HANDLE hService = ::OpenServiceW(hScm, serviceName.c_str(), access);
    if (hService == nullptr) {
        throw utils::SystemError("Can't open service");
    }
    return hService;
}

// Runs `action` on the service opened with `access`; the guards close the
// service handle first, then the manager's.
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

std::wstring GetProgramDir()
{
    wchar_t buffer[MAX_PATH] = {};
    DWORD length = ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (length == 0 || length == MAX_PATH) {
        return std::wstring();
    }
    std::wstring path(buffer, length);
    std::wstring::size_type slash = path.rfind(L'\\');
    if (slash == std::wstring::npos) {
        return std::wstring();
    }
    return path.substr(0, slash + 1);
}

std::wstring GetWindowsDir()
{
    wchar_t buffer[MAX_PATH] = {};
    if (::GetWindowsDirectoryW(buffer, MAX_PATH) == 0) {
        throw utils::SystemError("Can't retrive Windows directory path");
    }
    return buffer;
}

void QueryDriverService(const std::wstring& serviceName, bool& installed, bool& running)
{
    installed = false;
    running = false;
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
        throw utils::SystemError("Can't query service config");
    }
    running = serviceStatus.dwCurrentState == SERVICE_RUNNING;
}

void InstallDriverService(const std::wstring& serviceName, const std::wstring& sourcePath, DWORD serviceType,
                          DWORD startType, const wchar_t* dependencies)
{
    std::wstring targetPath = InstalledDriverPath(serviceName);
    if (serviceType == SERVICE_KERNEL_DRIVER) {
        CopyDriverFile(sourcePath, targetPath);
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
        throw utils::SystemError("Can't create service");
    }
    ::CloseServiceHandle(hService);
}

void StartDriverService(const std::wstring& serviceName)
{
    WithService(serviceName, SC_MANAGER_CONNECT, SERVICE_START, [](SC_HANDLE hService) {
        if (!::StartServiceW(hService, 0, nullptr)) {
            throw utils::SystemError("Can't start service");
        }
    });
}

void StopDriverService(const std::wstring& serviceName)
{
    WithService(serviceName, SC_MANAGER_CONNECT, SERVICE_STOP, [](SC_HANDLE hService) {
        SERVICE_STATUS serviceStatus = {};
        if (!::ControlService(hService, SERVICE_CONTROL_STOP, &serviceStatus) &&
            ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
            throw utils::SystemError("Can't stop service");
        }
    });
}

void UninstallDriverService(const std::wstring& serviceName)
{
    WithService(serviceName, GENERIC_WRITE, DELETE, [&serviceName](SC_HANDLE hService) {
        if (!::DeleteService(hService) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
            throw utils::SystemError("Can't delete service");
        }
        // Both handles are still open here; a missing or locked file is not an error.
        ::DeleteFileW(InstalledDriverPath(serviceName).c_str());
    });
}
