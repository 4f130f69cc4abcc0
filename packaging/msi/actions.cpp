// The Windows Installer package's own actions, run by msiexec from the
// package's Binary table; the deferred ones run in the system's context,
// each with its one argument in CustomActionData:
//   RemoveDriverService     (the install folder and the product code) on
//                           removal, never on an upgrade: the driver service
//                           "Zanteth" stopped and deleted, and the kernel's
//                           copy of its driver file deleted when it is the
//                           try-out's.
//   MarkRunAsAdministrator  (a shell link) after the shortcuts are made:
//                           the link asks for elevation, as the console's
//                           every button needs an administrator.
//   MarkUpgrade             (immediate) before an upgrade removes the older
//                           package, UnmarkUpgrade after it or on rollback:
//                           the older package's removal keeps the service.
// Everything done is a line of the installer's log; a refusal is an error
// message, and the installer then rolls back what it had done.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <shlobj.h>

#include <cstring>
#include <string>

#include "unique_any.h"

namespace {

const wchar_t kService[] = L"Zanteth";
// As long as the setup program's uninstaller waits for the stop.
const DWORD kStopWaitMs = 30000;
const DWORD kStopPollMs = 100;
// Larger than any driver file.
const LONGLONG kMaxDriverBytes = 64LL * 1024 * 1024;

// What stops the removal: said, then the action fails.
struct Refusal {
    std::wstring text;
    DWORD error;
};

// One record of a message, closed with its scope.
class Record {
public:
    explicit Record(const std::wstring& text) : m_handle(::MsiCreateRecord(1))
    {
        // "[1]": the text goes out as it is, brackets in paths included.
        ::MsiRecordSetStringW(m_handle, 0, L"[1]");
        ::MsiRecordSetStringW(m_handle, 1, text.c_str());
    }
    ~Record() { ::MsiCloseHandle(m_handle); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;
    MSIHANDLE get() const { return m_handle; }

private:
    MSIHANDLE m_handle;
};

void Log(MSIHANDLE hInstall, const std::wstring& text)
{
    const Record record(L"KorvelGUI: " + text);
    ::MsiProcessMessage(hInstall, INSTALLMESSAGE_INFO, record.get());
}

void Say(MSIHANDLE hInstall, INSTALLMESSAGE kind, const std::wstring& text)
{
    Log(hInstall, text);
    const Record record(text);
    ::MsiProcessMessage(hInstall, static_cast<INSTALLMESSAGE>(kind | MB_OK), record.get());
}

std::wstring ActionData(MSIHANDLE hInstall)
{
    DWORD length = 0;
    wchar_t empty[1] = {};
    ::MsiGetPropertyW(hInstall, L"CustomActionData", empty, &length);
    std::wstring value(length + 1, L'\0');
    length = static_cast<DWORD>(value.size());
    if (::MsiGetPropertyW(hInstall, L"CustomActionData", &value[0], &length) != ERROR_SUCCESS) {
        return std::wstring();
    }
    value.resize(length);
    return value;
}

bool Wow64()
{
    BOOL wow64 = FALSE;
    return ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

// The driver file the kernel loads, past WOW64's redirection.
std::wstring KernelDriverFile()
{
    wchar_t buffer[MAX_PATH] = {};
    const UINT length = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        throw Refusal{L"The Windows folder could not be found", ::GetLastError()};
    }
    return std::wstring(buffer, length) + (Wow64() ? L"\\Sysnative" : L"\\System32") + L"\\drivers\\" + kService +
           L".sys";
}

// The whole file, or false when it cannot be read.
bool ReadAll(const std::wstring& path, std::string& bytes)
{
    handles::UniqueKernelHandle hFile(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hFile) {
        return false;
    }
    LARGE_INTEGER size = {};
    if (!::GetFileSizeEx(hFile.get(), &size) || size.QuadPart <= 0 || size.QuadPart > kMaxDriverBytes) {
        return false;
    }
    bytes.assign(static_cast<size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    return ::ReadFile(hFile.get(), &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr) && read == bytes.size();
}

DWORD StateOf(SC_HANDLE hService)
{
    SERVICE_STATUS status = {};
    if (!::QueryServiceStatus(hService, &status)) {
        throw Refusal{L"The state of the driver service Zanteth could not be read", ::GetLastError()};
    }
    return status.dwCurrentState;
}

// Stopped, waited for, then deleted. False when there is no such service.
bool RemoveService(MSIHANDLE hInstall)
{
    handles::UniqueService hScm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!hScm) {
        throw Refusal{L"The service manager could not be opened", ::GetLastError()};
    }
    handles::UniqueService hService(::OpenServiceW(hScm.get(), kService, SERVICE_QUERY_STATUS | SERVICE_STOP | DELETE));
    if (!hService) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
            Log(hInstall, L"The driver service Zanteth is not installed");
            return false;
        }
        throw Refusal{L"The driver service Zanteth could not be opened", error};
    }
    DWORD state = StateOf(hService.get());
    if (state != SERVICE_STOPPED) {
        if (state != SERVICE_STOP_PENDING) {
            SERVICE_STATUS status = {};
            if (!::ControlService(hService.get(), SERVICE_CONTROL_STOP, &status) &&
                ::GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
                throw Refusal{L"The driver service Zanteth is running and could not be stopped", ::GetLastError()};
            }
        }
        // A driver with a handle still open stays stop-pending until it is closed.
        const DWORD start = ::GetTickCount();
        while ((state = StateOf(hService.get())) != SERVICE_STOPPED && ::GetTickCount() - start < kStopWaitMs) {
            ::Sleep(kStopPollMs);
        }
        if (state != SERVICE_STOPPED) {
            throw Refusal{L"The driver service Zanteth did not stop within 30 seconds", ERROR_SERVICE_REQUEST_TIMEOUT};
        }
        Log(hInstall, L"Stopped the driver service Zanteth");
    }
    if (!::DeleteService(hService.get()) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE) {
        throw Refusal{L"The driver service Zanteth could not be removed", ::GetLastError()};
    }
    Log(hInstall, L"Removed the driver service Zanteth");
    return true;
}

// The kernel's copy goes only while it is, byte for byte, the try-out's
// driver for this system that the package installed; any other is the
// operator's and stays.
void RemoveDriverFile(MSIHANDLE hInstall, const std::wstring& installDir)
{
    const std::wstring kernelFile = KernelDriverFile();
    const std::wstring tryOut = installDir + (Wow64() ? L"amd64" : L"i386") + L"\\korvel.sys";
    std::string kernelBytes, tryOutBytes;
    if (::GetFileAttributesW(kernelFile.c_str()) == INVALID_FILE_ATTRIBUTES) {
        Log(hInstall, L"There is no " + kernelFile);
        return;
    }
    if (!ReadAll(kernelFile, kernelBytes) || !ReadAll(tryOut, tryOutBytes) || kernelBytes != tryOutBytes) {
        Log(hInstall, L"Kept " + kernelFile + L": it is not the try-out's driver " + tryOut);
        return;
    }
    if (::DeleteFileW(kernelFile.c_str())) {
        Log(hInstall, L"Removed " + kernelFile + L", the try-out's driver");
        return;
    }
    const DWORD error = ::GetLastError();
    if (::MoveFileExW(kernelFile.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        ::MsiSetMode(hInstall, MSIRUNMODE_REBOOTATEND, TRUE);
        Log(hInstall,
            L"Removing " + kernelFile + L" when Windows next starts (error " + std::to_wstring(error) + L" now)");
        return;
    }
    Say(hInstall, INSTALLMESSAGE_WARNING,
        L"The try-out's driver " + kernelFile + L" could not be removed (error " + std::to_wstring(error) +
            L"). Delete it as an administrator.");
}

// The shell link's header ([MS-SHLLINK] 2.1): HeaderSize 0x4C, the shell
// link's class id, then LinkFlags at 0x14, whose RunAsUser bit
// (SLDF_RUNAS_USER) makes the shell ask for elevation. The shell's own
// IShellLinkDataList::SetFlags is the documented way, but Wine 8 writes its
// own flags back on Save; the header is the same file on both, so the bit is
// set there, once the header is checked. Returns 0 or the error.
DWORD SetRunAsUser(const std::wstring& link)
{
    static const unsigned char kHeader[20] = {0x4C, 0, 0,    0, 0x01, 0x14, 0x02, 0, 0, 0,
                                              0,    0, 0xC0, 0, 0,    0,    0,    0, 0, 0x46};
    handles::UniqueKernelHandle hFile(::CreateFileW(link.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hFile) {
        return ::GetLastError();
    }
    unsigned char header[24] = {};
    DWORD done = 0;
    if (!::ReadFile(hFile.get(), header, sizeof(header), &done, nullptr)) {
        return ::GetLastError();
    }
    if (done != sizeof(header) || std::memcmp(header, kHeader, sizeof(kHeader)) != 0) {
        return ERROR_BAD_FORMAT;
    }
    DWORD flags = 0;
    std::memcpy(&flags, header + 0x14, sizeof(flags));
    flags |= SLDF_RUNAS_USER;
    if (::SetFilePointer(hFile.get(), 0x14, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !::WriteFile(hFile.get(), &flags, sizeof(flags), &done, nullptr) || done != sizeof(flags)) {
        return ::GetLastError();
    }
    return ERROR_SUCCESS;
}

// An upgrade's newer package names itself here while the older one is
// removed: Windows tells the older package by UPGRADINGPRODUCTCODE, which
// the action's condition asks, but Wine 8 removes it without.
const wchar_t kUpgradeKey[] = L"Software\\Korvel\\KorvelGUI";
const wchar_t kUpgradeValue[] = L"Upgrading";
// How long a mark holds: an upgrade removes the older package well within it.
const ULONGLONG kUpgradeMarkSeconds = 600;

// The newer package that this removal is part of the upgrade to, "" when none.
std::wstring Upgrading(const std::wstring& product)
{
    HKEY hKey = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUpgradeKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &hKey) !=
        ERROR_SUCCESS) {
        return std::wstring();
    }
    wchar_t code[64] = {};
    DWORD size = sizeof(code) - sizeof(wchar_t), type = 0;
    FILETIME written = {};
    const bool read = ::RegQueryValueExW(hKey, kUpgradeValue, nullptr, &type, reinterpret_cast<BYTE*>(code), &size) ==
                          ERROR_SUCCESS &&
                      type == REG_SZ &&
                      ::RegQueryInfoKeyW(hKey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, &written) == ERROR_SUCCESS;
    ::RegCloseKey(hKey);
    // A mark left by an upgrade that failed before its script ran is stale.
    FILETIME now = {};
    ::GetSystemTimeAsFileTime(&now);
    const ULONGLONG age = (ULARGE_INTEGER{{now.dwLowDateTime, now.dwHighDateTime}}.QuadPart -
                           ULARGE_INTEGER{{written.dwLowDateTime, written.dwHighDateTime}}.QuadPart) /
                          10000000ULL;
    if (!read || age > kUpgradeMarkSeconds || _wcsicmp(code, product.c_str()) == 0) {
        return std::wstring();
    }
    return code;
}

// The mark gone, and the keys with it once empty.
void Unmark()
{
    HKEY hKey = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUpgradeKey, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &hKey) == ERROR_SUCCESS) {
        ::RegDeleteValueW(hKey, kUpgradeValue);
        ::RegCloseKey(hKey);
    }
    // Each goes only when empty.
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUpgradeKey, KEY_WOW64_32KEY, 0);
    ::RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Korvel", KEY_WOW64_32KEY, 0);
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall RemoveDriverService(MSIHANDLE hInstall)
{
    try {
        // "<install folder>|<ProductCode>": '|' is in no path.
        const std::wstring data = ActionData(hInstall);
        const std::wstring::size_type first = data.find(L'|');
        if (first == std::wstring::npos || first == 0) {
            throw Refusal{L"The install folder was not given", ERROR_INVALID_PARAMETER};
        }
        std::wstring installDir = data.substr(0, first);
        if (installDir.back() != L'\\') {
            installDir += L'\\';
        }
        const std::wstring product = data.substr(first + 1);
        const std::wstring replacement = Upgrading(product);
        if (!replacement.empty()) {
            Log(hInstall, L"Kept the driver service Zanteth: KorvelGUI " + replacement + L" replaces this version");
            return ERROR_SUCCESS;
        }
        RemoveService(hInstall);
        RemoveDriverFile(hInstall, installDir);
        return ERROR_SUCCESS;
    } catch (const Refusal& refusal) {
        Say(hInstall, INSTALLMESSAGE_ERROR,
            refusal.text + L" (error " + std::to_wstring(refusal.error) +
                L").\n\nKorvelGUI was not removed. Stop and uninstall the driver in KorvelGUI (Driver Operations), "
                L"then remove KorvelGUI again.");
    } catch (...) {
        Say(hInstall, INSTALLMESSAGE_ERROR,
            L"The driver service Zanteth could not be removed. KorvelGUI was not removed.");
    }
    return ERROR_INSTALL_FAILURE;
}

extern "C" __declspec(dllexport) UINT __stdcall MarkRunAsAdministrator(MSIHANDLE hInstall)
{
    const std::wstring link = ActionData(hInstall);
    const DWORD error = SetRunAsUser(link);
    if (error == ERROR_SUCCESS) {
        Log(hInstall, L"Marked " + link + L" to run as administrator");
    } else {
        Say(hInstall, INSTALLMESSAGE_WARNING,
            L"The shortcut " + link + L" does not start KorvelGUI as an administrator (error " +
                std::to_wstring(error) + L"). Start it with right-click, Run as administrator.");
    }
    // The rest of the install stands either way.
    return ERROR_SUCCESS;
}

// Immediate, before the older package is removed in an upgrade: this one's
// product code. Wine 8 removes the older package at once, when the script
// is made, so a deferred mark would come too late there; on Windows the
// older package's condition suffices, and a mark that an account without
// the rights cannot write is only said.
extern "C" __declspec(dllexport) UINT __stdcall MarkUpgrade(MSIHANDLE hInstall)
{
    wchar_t product[64] = {};
    DWORD length = 63;
    ::MsiGetPropertyW(hInstall, L"ProductCode", product, &length);
    HKEY hKey = nullptr;
    LSTATUS status = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUpgradeKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_32KEY,
                                       nullptr, &hKey, nullptr);
    if (status == ERROR_SUCCESS) {
        status = ::RegSetValueExW(hKey, kUpgradeValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(product),
                                  static_cast<DWORD>((length + 1) * sizeof(wchar_t)));
        ::RegCloseKey(hKey);
    }
    if (status == ERROR_SUCCESS) {
        Log(hInstall, L"Replacing the installed version, keeping the driver service Zanteth as it is");
    } else {
        Log(hInstall, L"The upgrade's mark could not be written (error " + std::to_wstring(status) + L")");
    }
    return ERROR_SUCCESS;
}

// After the older package is removed, and when the upgrade is rolled back.
extern "C" __declspec(dllexport) UINT __stdcall UnmarkUpgrade(MSIHANDLE)
{
    Unmark();
    return ERROR_SUCCESS;
}
