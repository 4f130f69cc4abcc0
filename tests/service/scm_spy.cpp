#include "scm_spy.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace service_test {

namespace {

// The library reads GetLastError right after a failed call, so the
// bookkeeping of a fake must not disturb it.
class KeepLastError {
public:
    // Has to be constructed directly after the hook or the real call. Its destructor runs on
    // return, after the strings and maps have been handled, and puts the error back for the
    // caller.
    KeepLastError() : m_error(::GetLastError()) {}
    ~KeepLastError() { ::SetLastError(m_error); }
    KeepLastError(const KeepLastError&) = delete;
    KeepLastError& operator=(const KeepLastError&) = delete;
    DWORD Error() const { return m_error; }

private:
    DWORD m_error;
};

// A failure with error 1060 gives " -> error 1060"; a success gives an empty string, so the line
// ends with the arguments.
std::string Outcome(bool failed, const KeepLastError& error)
{
    return failed ? " -> error " + std::to_string(error.Error()) : std::string();
}

}  // namespace


std::string Hex(DWORD value)
{
    // The longest text is "0xffffffff", ten characters and the terminator. There is no zero
    // padding: 1 becomes "0x1".
    char text[16];
    std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(value));
    return text;
}

// The fakes have the plain signatures of the system functions, with no room for a context pointer,
// so they reach their spy through this static.
ScmSpy* ScmSpy::s_active = nullptr;

ScmSpy& ScmSpy::Active()
{
    return *s_active;
}

// F comes from the fake, and the original is returned as the same type, so a fake whose signature
// differs from the member it is assigned to does not compile. The patch object stays in m_patches
// for as long as the import is to be replaced.
template <typename F>
F ScmSpy::Patch(const char* dll, const char* function, F fake)
{
    m_patches.push_back(
        std::make_unique<test_support::ImportPatch>(m_module, dll, function, reinterpret_cast<const void*>(fake)));
    return m_patches.back()->Original<F>();
}

ScmSpy::ScmSpy(HMODULE module) : m_module(module), m_count{0, 0, 0, 0, 0}
{
    if (s_active != nullptr) {
        throw std::logic_error("one ScmSpy at a time");
    }
    if (module == nullptr) {
        throw std::invalid_argument("ScmSpy: no module");
    }
    // Set before patching: a fake may be called as soon as its slot is written.
    s_active = this;
    try {
        m_openScm = Patch("advapi32.dll", "OpenSCManagerW", &OpenScmFake);
        m_openService = Patch("advapi32.dll", "OpenServiceW", &OpenServiceFake);
        m_createService = Patch("advapi32.dll", "CreateServiceW", &CreateServiceFake);
        m_close = Patch("advapi32.dll", "CloseServiceHandle", &CloseFake);
        m_queryStatus = Patch("advapi32.dll", "QueryServiceStatus", &QueryStatusFake);
        m_start = Patch("advapi32.dll", "StartServiceW", &StartFake);
        m_control = Patch("advapi32.dll", "ControlService", &ControlFake);
        m_delete = Patch("advapi32.dll", "DeleteService", &DeleteFake);
        m_changeConfig = Patch("advapi32.dll", "ChangeServiceConfigW", &ChangeConfigFake);
        m_createFile = Patch("kernel32.dll", "CreateFileW", &CreateFileFake);
        m_deleteFile = Patch("kernel32.dll", "DeleteFileW", &DeleteFileFake);
        m_moduleFileName = Patch("kernel32.dll", "GetModuleFileNameW", &ModuleFileNameFake);
        m_windowsDirectory = Patch("kernel32.dll", "GetSystemWindowsDirectoryW", &WindowsDirectoryFake);
        m_isWow64Process = Patch("kernel32.dll", "IsWow64Process", &IsWow64ProcessFake);
        m_nativeSystemInfo = Patch("kernel32.dll", "GetNativeSystemInfo", &NativeSystemInfoFake);
        m_procAddress = Patch("kernel32.dll", "GetProcAddress", &ProcAddressFake);
    } catch (...) {
        m_patches.clear();
        s_active = nullptr;
        throw;
    }
}

ScmSpy::~ScmSpy()
{
    // The patches go first: a fake still in place after s_active is null would dereference it.
    m_patches.clear();
    s_active = nullptr;
}

Trace ScmSpy::Whole() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_whole;
}

HandleCount ScmSpy::Handles() const
{
    std::lock_guard<std::mutex> hold(m_lock);
    return m_count;
}

Trace ScmSpy::TakeTrace()
{
    std::lock_guard<std::mutex> hold(m_lock);
    Trace out;
    out.swap(m_trace);
    return out;
}

void ScmSpy::Record(const std::string& line)
{
    std::lock_guard<std::mutex> hold(m_lock);
    m_trace.push_back(line);
    m_whole.push_back(line);
}

void ScmSpy::Opened(SC_HANDLE handle, SC_HANDLE parent)
{
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_count.opened;
    m_open[handle] = parent;
}

void ScmSpy::Closed(SC_HANDLE handle)
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_open.find(handle);
    if (it == m_open.end()) {
        ++m_count.closedUnknown;
        return;
    }
    for (auto& entry : m_open) {
        if (entry.second == handle) {
            ++m_count.closedBeforeChildren;
            entry.second = nullptr;  // counted once, even if the value comes back
        }
    }
    m_open.erase(it);
    ++m_count.closed;
}

SC_HANDLE WINAPI ScmSpy::OpenScmFake(LPCWSTR machine, LPCWSTR database, DWORD access)
{
    ScmSpy& s = Active();
    // Two levels: nullopt means no hook result, while a value holding nullptr is a forced failure.
    // A hook that sets error 5 and returns nullptr for access 1 gives the line "OpenSCManagerW 0x1
    // -> error 5", and no handle is entered.
    std::optional<SC_HANDLE> forced = s.openScm ? s.openScm(access) : std::nullopt;
    SC_HANDLE h = forced ? *forced : s.m_openScm(machine, database, access);
    KeepLastError error;
    // The added words make the line differ from the one OpenScm builds, so a call to another
    // machine or database fails a trace comparison.
    std::string where = machine == nullptr && database == nullptr ? "" : " not on the local default database";
    s.Record("OpenSCManagerW " + Hex(access) + where + Outcome(h == nullptr, error));
    if (h != nullptr) {
        s.Opened(h, nullptr);
    }
    return h;
}

SC_HANDLE WINAPI ScmSpy::OpenServiceFake(SC_HANDLE scm, LPCWSTR name, DWORD access)
{
    ScmSpy& s = Active();
    std::optional<SC_HANDLE> forced = s.openService ? s.openService(access) : std::nullopt;
    SC_HANDLE h = forced ? *forced : s.m_openService(scm, name, access);
    KeepLastError error;
    s.Record("OpenServiceW " + Narrow(name ? name : L"(null)") + " " + Hex(access) + Outcome(h == nullptr, error));
    if (h != nullptr) {
        s.Opened(h, scm);
    }
    return h;
}

SC_HANDLE WINAPI ScmSpy::CreateServiceFake(SC_HANDLE scm, LPCWSTR name, LPCWSTR display, DWORD access, DWORD type,
                                           DWORD start, DWORD errorControl, LPCWSTR path, LPCWSTR group, LPDWORD tag,
                                           LPCWSTR dependencies, LPCWSTR account, LPCWSTR password)
{
    ScmSpy& s = Active();
    std::optional<SC_HANDLE> forced = s.createService ? s.createService() : std::nullopt;
    SC_HANDLE h = forced ? *forced
                         : s.m_createService(scm, name, display, access, type, start, errorControl, path, group, tag,
                                             dependencies, account, password);
    KeepLastError error;
    CreateServiceArgs args;
    args.serviceName = name ? name : L"";
    args.displayName = display ? display : L"";
    args.binaryPath = path ? path : L"";
    args.access = access;
    args.serviceType = type;
    args.startType = start;
    args.errorControl = errorControl;
    args.groupIsNull = group == nullptr;
    args.tagIsNull = tag == nullptr;
    args.dependenciesIsNull = dependencies == nullptr;
    args.accountIsNull = account == nullptr;
    args.passwordIsNull = password == nullptr;
    s.m_lastCreate = args;
    s.Record("CreateServiceW " + Narrow(name ? name : L"(null)") + " " + Hex(access) + Outcome(h == nullptr, error));
    if (h != nullptr) {
        s.Opened(h, scm);
    }
    return h;
}

BOOL WINAPI ScmSpy::CloseFake(SC_HANDLE handle)
{
    ScmSpy& s = Active();
    // Counted whatever the real close returns. The real call comes last, so its last error reaches
    // the caller without being saved.
    s.Closed(handle);
    return s.m_close(handle);
}

BOOL WINAPI ScmSpy::QueryStatusFake(SC_HANDLE service, LPSERVICE_STATUS status)
{
    ScmSpy& s = Active();
    // A hook that forces success has to fill in the status itself, since the real query is then
    // skipped.
    std::optional<BOOL> forced = s.queryStatus ? s.queryStatus(status) : std::nullopt;
    BOOL ok = forced ? *forced : s.m_queryStatus(service, status);
    KeepLastError error;
    s.Record("QueryServiceStatus" + Outcome(!ok, error));
    return ok;
}

BOOL WINAPI ScmSpy::StartFake(SC_HANDLE service, DWORD argc, LPCWSTR* argv)
{
    ScmSpy& s = Active();
    std::optional<BOOL> forced = s.startService ? s.startService() : std::nullopt;
    BOOL ok = forced ? *forced : s.m_start(service, argc, argv);
    KeepLastError error;
    // Any argument changes the line, so the plain "StartServiceW" in an expected trace also
    // demands a call without arguments.
    s.Record(std::string("StartServiceW") + (argc != 0 || argv != nullptr ? " with arguments" : "") +
             Outcome(!ok, error));
    return ok;
}

BOOL WINAPI ScmSpy::ControlFake(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status)
{
    ScmSpy& s = Active();
    // The hook sees only the control code; a forced result leaves the caller's status unwritten.
    std::optional<BOOL> forced = s.controlService ? s.controlService(control) : std::nullopt;
    BOOL ok = forced ? *forced : s.m_control(service, control, status);
    KeepLastError error;
    s.Record("ControlService " + std::to_string(control) + Outcome(!ok, error));
    return ok;
}

BOOL WINAPI ScmSpy::DeleteFake(SC_HANDLE service)
{
    ScmSpy& s = Active();
    // Every handle of the library's to the service keeps a deleted entry alive.
    {
        std::lock_guard<std::mutex> hold(s.m_lock);
        for (const auto& entry : s.m_open) {
            if (entry.second != nullptr && entry.first != service) {
                ++s.m_count.otherOpenAtDelete;
            }
        }
    }
    std::optional<BOOL> forced = s.deleteService ? s.deleteService() : std::nullopt;
    BOOL ok = forced ? *forced : s.m_delete(service);
    KeepLastError error;
    s.Record("DeleteService" + Outcome(!ok, error));
    return ok;
}

BOOL WINAPI ScmSpy::ChangeConfigFake(SC_HANDLE service, DWORD type, DWORD start, DWORD errorControl, LPCWSTR path,
                                     LPCWSTR group, LPDWORD tag, LPCWSTR dependencies, LPCWSTR account,
                                     LPCWSTR password, LPCWSTR display)
{
    ScmSpy& s = Active();
    std::optional<BOOL> forced = s.changeConfig ? s.changeConfig() : std::nullopt;
    BOOL ok = forced ? *forced
                     : s.m_changeConfig(service, type, start, errorControl, path, group, tag, dependencies, account,
                                        password, display);
    KeepLastError error;
    const bool nothing = type == SERVICE_NO_CHANGE && start == SERVICE_NO_CHANGE && errorControl == SERVICE_NO_CHANGE &&
                         path == nullptr && group == nullptr && tag == nullptr && dependencies == nullptr &&
                         account == nullptr && password == nullptr && display == nullptr;
    s.Record(std::string("ChangeServiceConfigW") + (nothing ? " nothing" : " with changes") + Outcome(!ok, error));
    return ok;
}

// Only opens for reading or writing a file's content: the driver's source
// and its copy. Opens that read a folder's permissions are not calls of the
// copy's.
HANDLE WINAPI ScmSpy::CreateFileFake(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                     DWORD disposition, DWORD flags, HANDLE templateFile)
{
    ScmSpy& s = Active();
    HANDLE h = s.m_createFile(path, access, share, security, disposition, flags, templateFile);
    KeepLastError error;
    // An open with READ_CONTROL alone passes without a line; GENERIC_READ with READ_CONTROL is
    // recorded.
    if (access & (GENERIC_READ | GENERIC_WRITE)) {
        s.Record("CreateFileW " + Narrow(path ? path : L"(null)") + " " + Hex(access) + " share " + Hex(share) +
                 " disposition " + std::to_string(disposition) + Outcome(h == INVALID_HANDLE_VALUE, error));
    }
    return h;
}

BOOL WINAPI ScmSpy::DeleteFileFake(LPCWSTR path)
{
    ScmSpy& s = Active();
    BOOL ok = s.m_deleteFile(path);
    KeepLastError error;
    s.Record("DeleteFileW " + Narrow(path) + Outcome(!ok, error));
    return ok;
}

DWORD WINAPI ScmSpy::ModuleFileNameFake(HMODULE module, LPWSTR buffer, DWORD size)
{
    ScmSpy& s = Active();
    // A real module handle bypasses the hook, so the library can still find the path of a DLL
    // while the program's path is forced.
    if (module == nullptr && s.programPath) {
        if (std::optional<DWORD> forced = s.programPath(buffer, size)) {
            return *forced;
        }
    }
    return s.m_moduleFileName(module, buffer, size);
}

UINT WINAPI ScmSpy::WindowsDirectoryFake(LPWSTR buffer, UINT size)
{
    ScmSpy& s = Active();
    if (s.windowsDirectory) {
        if (std::optional<UINT> forced = s.windowsDirectory(buffer, size)) {
            return *forced;
        }
    }
    return s.m_windowsDirectory(buffer, size);
}

BOOL WINAPI ScmSpy::IsWow64ProcessFake(HANDLE process, PBOOL wow64)
{
    ScmSpy& s = Active();
    if (s.isWow64Process) {
        if (std::optional<BOOL> forced = s.isWow64Process(wow64)) {
            return *forced;
        }
    }
    return s.m_isWow64Process(process, wow64);
}

void WINAPI ScmSpy::NativeSystemInfoFake(LPSYSTEM_INFO info)
{
    ScmSpy& s = Active();
    // The real call fills the whole structure first; a hook then changes the architecture and
    // nothing else.
    s.m_nativeSystemInfo(info);
    if (s.nativeArchitecture) {
        if (std::optional<WORD> forced = s.nativeArchitecture()) {
            info->wProcessorArchitecture = *forced;
        }
    }
}

FARPROC WINAPI ScmSpy::ProcAddressFake(HMODULE module, LPCSTR name)
{
    ScmSpy& s = Active();
    // An ordinal is no name.
    const bool byName = (reinterpret_cast<ULONG_PTR>(name) >> 16) != 0;
    if (s.isWow64Process2 && byName && std::strcmp(name, "IsWow64Process2") == 0) {
        if (!s.isWow64Process2->present) {
            ::SetLastError(ERROR_PROC_NOT_FOUND);
            return nullptr;
        }
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&IsWow64Process2Fake));
    }
    if (s.hideWine && byName && std::strcmp(name, "wine_get_version") == 0) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return s.m_procAddress(module, name);
}

BOOL WINAPI ScmSpy::IsWow64Process2Fake(HANDLE, USHORT* processMachine, USHORT* nativeMachine)
{
    // Read at each call and not at lookup, so the answer must still be set whenever the library
    // uses the pointer it was given.
    const Wow64Process2& answer = *Active().isWow64Process2;
    if (answer.error != 0) {
        ::SetLastError(answer.error);
        return FALSE;
    }
    *processMachine = answer.processMachine;
    *nativeMachine = answer.nativeMachine;
    return TRUE;
}

}  // namespace service_test
