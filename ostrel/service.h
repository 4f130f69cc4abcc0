// The driver service "Zanteth": its installation on top of the service
// control that the library shares with korvelctl (service_control.h).
#pragma once

#include <windows.h>

#include <string>

#include "service_control.h"

// The driver's service, "Zanteth".
extern const wchar_t kDriverServiceName[];

// The driver beside the program for the system's kernel: i386\korvel.sys on
// 32-bit Windows, amd64\korvel.sys on AMD64; throws on any other system.
std::wstring DriverSourcePath();

// Copies the driver file from `sourcePath` into the system's driver folder
// (for a kernel driver), then registers it under `serviceName`.
void InstallDriverService(const std::wstring& serviceName, const std::wstring& sourcePath, DWORD serviceType,
                          DWORD startType, const wchar_t* dependencies);
// Deletes the entry, its handles closed, then the installed driver file.
void UninstallDriverService(const std::wstring& serviceName);
