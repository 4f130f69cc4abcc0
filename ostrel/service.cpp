#include "service.h"

#include "driver_source.h"
#include "errors.h"
#include "system_paths.h"

namespace {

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

}  // namespace

const wchar_t kDriverServiceName[] = L"Zanteth";

std::wstring DriverSourcePath()
{
    return DriverImageBeside(GetProgramDir());
}

void InstallDriverService(const std::wstring& serviceName, const std::wstring& sourcePath, DWORD serviceType,
                          DWORD startType, const wchar_t* dependencies)
{
    std::wstring targetPath = InstalledDriverPath(serviceName);
    if (serviceType == SERVICE_KERNEL_DRIVER) {
        CopyDriverFile(sourcePath, InstalledDriverFile(serviceName));
    }
    CreateDriverService(serviceName, serviceName + L" Driver", targetPath, serviceType, startType, dependencies);
}

void UninstallDriverService(const std::wstring& serviceName)
{
    // The entry goes once every handle to it is closed, and this process
    // holds none by then; the file is deleted after.
    DeleteDriverService(serviceName);
    DeleteDriverFile(serviceName);
}
