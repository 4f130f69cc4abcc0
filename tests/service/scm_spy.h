// Sits in ostrel.dll's import table between the library and the service
// manager (and the few file calls it makes): records every call as a line of
// text, keeps account of the SCM handles, and lets a test replace a call's
// result to produce a fault the real system will not give on demand.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "import_patch.h"
#include "narrow.h"

namespace service_test {

using Trace = std::vector<std::string>;

// What the library passed to CreateServiceW.
struct CreateServiceArgs {
    std::wstring serviceName;
    std::wstring displayName;
    std::wstring binaryPath;
    DWORD access;
    DWORD serviceType;
    DWORD startType;
    DWORD errorControl;
    bool groupIsNull;
    bool tagIsNull;
    bool dependenciesIsNull;
    bool accountIsNull;
    bool passwordIsNull;
};

// SCM handles the library got (successful opens and creates) and gave back.
struct HandleCount {
    int opened;
    int closed;
    int closedUnknown;         // a close of a handle the library never got
    int closedBeforeChildren;  // an SCM handle closed while a service handle from it was open
    int otherOpenAtDelete;     // service handles open beside the one DeleteService was given
};

class ScmSpy {
public:
    // Patches the imports of `module`; only one spy may exist at a time.
    explicit ScmSpy(HMODULE module);
    ~ScmSpy();
    ScmSpy(const ScmSpy&) = delete;
    ScmSpy& operator=(const ScmSpy&) = delete;

    // Fault hooks: a value replaces the real call (set the last error in the
    // hook), nullopt lets the call through.
    std::function<std::optional<SC_HANDLE>(DWORD access)> openScm;
    std::function<std::optional<SC_HANDLE>(DWORD access)> openService;
    std::function<std::optional<SC_HANDLE>()> createService;
    std::function<std::optional<BOOL>(SERVICE_STATUS* status)> queryStatus;
    std::function<std::optional<BOOL>()> startService;
    std::function<std::optional<BOOL>(DWORD control)> controlService;
    std::function<std::optional<BOOL>()> deleteService;
    // The library's change of nothing, which asks whether the entry is marked for deletion.
    std::function<std::optional<BOOL>()> changeConfig;
    // Only for the calls that ask for the executable's path (null module).
    std::function<std::optional<DWORD>(wchar_t* buffer, DWORD size)> programPath;
    // GetSystemWindowsDirectoryW, the one Windows folder the library asks for.
    std::function<std::optional<UINT>(wchar_t* buffer, UINT size)> windowsDirectory;

    // The system as the library reads it, for the systems a prefix cannot be.
    // IsWow64Process: set *wow64 and return TRUE, or set the last error and
    // return FALSE.
    std::function<std::optional<BOOL>(BOOL* wow64)> isWow64Process;
    // The processor architecture GetNativeSystemInfo reports.
    std::function<std::optional<WORD>()> nativeArchitecture;
    // IsWow64Process2 as the library looks it up in kernel32: absent (as before
    // Windows 10), or there with these answers.
    struct Wow64Process2 {
        bool present;
        USHORT processMachine;
        USHORT nativeMachine;
        DWORD error;  // non-zero: the call fails with it
    };
    std::optional<Wow64Process2> isWow64Process2;
    // ntdll's wine_get_version hidden from the library's lookup, so that it
    // keeps Windows' rules under Wine.
    bool hideWine = false;

    // The calls since the last TakeTrace. A running monitor calls the
    // service manager from its own thread too, so the books are locked; the
    // hooks are set before a monitor starts.
    Trace TakeTrace();
    // Every call since the spy was made.
    Trace Whole() const;
    HandleCount Handles() const;
    const std::optional<CreateServiceArgs>& LastCreate() const { return m_lastCreate; }

private:
    static SC_HANDLE WINAPI OpenScmFake(LPCWSTR machine, LPCWSTR database, DWORD access);
    static SC_HANDLE WINAPI OpenServiceFake(SC_HANDLE scm, LPCWSTR name, DWORD access);
    static SC_HANDLE WINAPI CreateServiceFake(SC_HANDLE scm, LPCWSTR name, LPCWSTR display, DWORD access, DWORD type,
                                              DWORD start, DWORD errorControl, LPCWSTR path, LPCWSTR group, LPDWORD tag,
                                              LPCWSTR dependencies, LPCWSTR account, LPCWSTR password);
    static BOOL WINAPI CloseFake(SC_HANDLE handle);
    static BOOL WINAPI QueryStatusFake(SC_HANDLE service, LPSERVICE_STATUS status);
    static BOOL WINAPI StartFake(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
    static BOOL WINAPI ControlFake(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
    static BOOL WINAPI DeleteFake(SC_HANDLE service);
    static BOOL WINAPI ChangeConfigFake(SC_HANDLE service, DWORD type, DWORD start, DWORD errorControl, LPCWSTR path,
                                        LPCWSTR group, LPDWORD tag, LPCWSTR dependencies, LPCWSTR account,
                                        LPCWSTR password, LPCWSTR display);
    static HANDLE WINAPI CreateFileFake(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                        DWORD disposition, DWORD flags, HANDLE templateFile);
    static BOOL WINAPI DeleteFileFake(LPCWSTR path);
    static DWORD WINAPI ModuleFileNameFake(HMODULE module, LPWSTR buffer, DWORD size);
    static UINT WINAPI WindowsDirectoryFake(LPWSTR buffer, UINT size);
    static BOOL WINAPI IsWow64ProcessFake(HANDLE process, PBOOL wow64);
    static void WINAPI NativeSystemInfoFake(LPSYSTEM_INFO info);
    static FARPROC WINAPI ProcAddressFake(HMODULE module, LPCSTR name);
    static BOOL WINAPI IsWow64Process2Fake(HANDLE process, USHORT* processMachine, USHORT* nativeMachine);

    static ScmSpy& Active();
    template <typename F>
    F Patch(const char* dll, const char* function, F fake);
    void Record(const std::string& line);
    void Opened(SC_HANDLE handle, SC_HANDLE parent);
    void Closed(SC_HANDLE handle);

    static ScmSpy* s_active;

    HMODULE m_module;
    std::vector<std::unique_ptr<test_support::ImportPatch>> m_patches;
    decltype(&::OpenSCManagerW) m_openScm;
    decltype(&::OpenServiceW) m_openService;
    decltype(&::CreateServiceW) m_createService;
    decltype(&::CloseServiceHandle) m_close;
    decltype(&::QueryServiceStatus) m_queryStatus;
    decltype(&::StartServiceW) m_start;
    decltype(&::ControlService) m_control;
    decltype(&::DeleteService) m_delete;
    decltype(&::ChangeServiceConfigW) m_changeConfig;
    decltype(&::CreateFileW) m_createFile;
    decltype(&::DeleteFileW) m_deleteFile;
    decltype(&::GetModuleFileNameW) m_moduleFileName;
    decltype(&::GetSystemWindowsDirectoryW) m_windowsDirectory;
    decltype(&::IsWow64Process) m_isWow64Process;
    decltype(&::GetNativeSystemInfo) m_nativeSystemInfo;
    decltype(&::GetProcAddress) m_procAddress;

    mutable std::mutex m_lock;
    Trace m_trace;
    Trace m_whole;
    HandleCount m_count;
    std::map<SC_HANDLE, SC_HANDLE> m_open;  // handle -> the SCM handle it came from (null for SCM handles)
    std::optional<CreateServiceArgs> m_lastCreate;
};

using standin::Narrow;
std::string Hex(DWORD value);

}  // namespace service_test
