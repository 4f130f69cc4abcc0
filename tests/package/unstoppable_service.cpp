// A service that runs and does not accept the stop control, as a driver
// service that refuses to go does. The uninstall tests register it under
// the gate's service name.
//
// With "--stop-after MS MARKER" it accepts the stop control but stays
// STOP_PENDING for MS milliseconds, as a driver with an open handle does on
// Windows; then it writes the file MARKER and reports STOPPED.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

SERVICE_STATUS_HANDLE g_status = nullptr;
DWORD g_stopAfter = 0;
std::wstring g_marker;
HANDLE g_stop = nullptr;

DWORD WINAPI Handler(DWORD control, DWORD, void*, void*)
{
    if (g_stop == nullptr || control != SERVICE_CONTROL_STOP) {
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_STOP_PENDING;
    status.dwCheckPoint = 1;
    status.dwWaitHint = g_stopAfter + 5000;
    ::SetServiceStatus(g_status, &status);
    ::SetEvent(g_stop);
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD, wchar_t** argv)
{
    g_status = ::RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
    SERVICE_STATUS status = {};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_RUNNING;
    status.dwControlsAccepted = g_stop ? SERVICE_ACCEPT_STOP : 0;
    ::SetServiceStatus(g_status, &status);
    if (g_stop == nullptr) {
        ::Sleep(INFINITE);
    }
    ::WaitForSingleObject(g_stop, INFINITE);
    ::Sleep(g_stopAfter);
    HANDLE marker = ::CreateFileW(g_marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (marker != INVALID_HANDLE_VALUE) {
        ::CloseHandle(marker);
    }
    status.dwCurrentState = SERVICE_STOPPED;
    status.dwControlsAccepted = 0;
    ::SetServiceStatus(g_status, &status);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 4 && std::wcscmp(argv[1], L"--stop-after") == 0) {
        g_stopAfter = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
        g_marker = argv[3];
        g_stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    wchar_t name[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
    return ::StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
