// The driver service: installation and control through the service manager.
#pragma once

#include <windows.h>

#include <string>

std::wstring GetProgramDir();
std::wstring GetWindowsDir();

void QueryDriverService(const std::wstring& serviceName, bool& installed, bool& running);
void InstallDriverService(const std::wstring& serviceName, const std::wstring& sourcePath, DWORD serviceType,
                          DWORD startType, const wchar_t* dependencies);
void StartDriverService(const std::wstring& serviceName);
void StopDriverService(const std::wstring& serviceName);
void UninstallDriverService(const std::wstring& serviceName);
