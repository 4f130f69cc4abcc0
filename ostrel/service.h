// The driver service: installation and control through the service manager.
#pragma once

#include <windows.h>

#include <string>

std::wstring GetProgramDir();
// The driver beside the program for the system's kernel: i386\korvel.sys on
// 32-bit Windows, amd64\korvel.sys on AMD64; throws on any other system.
std::wstring DriverSourcePath();
std::wstring GetWindowsDir();

void QueryDriverService(const std::wstring& serviceName, bool& installed, bool& running);
void InstallDriverService(const std::wstring& serviceName, const std::wstring& sourcePath, DWORD serviceType,
                          DWORD startType, const wchar_t* dependencies);
void StartDriverService(const std::wstring& serviceName);
void StopDriverService(const std::wstring& serviceName);
void UninstallDriverService(const std::wstring& serviceName);
