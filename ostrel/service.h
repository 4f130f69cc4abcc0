// The driver service: installation and control through the service manager.
#pragma once

#include <windows.h>

#include <string>

// The driver's service, "Zanteth".
extern const wchar_t kDriverServiceName[];

// The driver beside the program for the system's kernel: i386\korvel.sys on
// 32-bit Windows, amd64\korvel.sys on AMD64; throws on any other system.
std::wstring DriverSourcePath();

// `state` gets dwCurrentState, or 0 when not installed.
void QueryDriverService(const std::wstring& serviceName, bool& installed, bool& running, DWORD& state);
// Waits until the service has stopped (or is gone), at most until `deadline`
// (GetTickCount), handling the messages sent to this thread meanwhile.
// Raises "Can't stop service" with ERROR_SERVICE_REQUEST_TIMEOUT when it
// has not stopped by then.
void WaitForDriverStopped(const std::wstring& serviceName, DWORD deadline);
void InstallDriverService(const std::wstring& serviceName, const std::wstring& sourcePath, DWORD serviceType,
                          DWORD startType, const wchar_t* dependencies);
void StartDriverService(const std::wstring& serviceName);
// False when the service was not running by then (ERROR_SERVICE_NOT_ACTIVE).
bool StopDriverService(const std::wstring& serviceName);
void UninstallDriverService(const std::wstring& serviceName);
