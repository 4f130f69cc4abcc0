// A service that runs and does not accept the stop control, as a driver
// service that refuses to go does. The uninstall tests register it under
// the gate's service name.
#include <windows.h>

namespace {

SERVICE_STATUS_HANDLE g_status = nullptr;

DWORD WINAPI Handler(DWORD, DWORD, void*, void*) { return ERROR_CALL_NOT_IMPLEMENTED; }

void WINAPI ServiceMain(DWORD, wchar_t** argv)
{
    g_status = ::RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_RUNNING;
    status.dwControlsAccepted = 0;
    ::SetServiceStatus(g_status, &status);
    ::Sleep(INFINITE);
}

}  // namespace

int wmain()
{
    wchar_t name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
