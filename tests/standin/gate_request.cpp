// A second process on the gate device, for the tests of who may use it: opens
// the device as the library does, sends one request, and prints
// "ERROR BYTES" (the Win32 error, 0 on success, and the bytes returned).
//
//   standin_gate_request CODE [INPUT [OUT_SIZE]]
//
// INPUT is a 32-bit value sent as 4 bytes; without it, or as "-", the request
// has no input.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "gate_protocol.h"

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2 || argc > 4)
        return 2;
    const DWORD code = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 0));
    DWORD input = 0;
    const bool hasInput = argc > 2 && std::wcscmp(argv[2], L"-") != 0;
    if (hasInput)
        input = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 0));
    std::vector<unsigned char> out(argc > 3 ? std::wcstoul(argv[3], nullptr, 0) : 0);
    HANDLE device = CreateFileW(KORVEL_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE)
        return 1;
    DWORD bytes = 0;
    const DWORD error = DeviceIoControl(device, code, hasInput ? &input : nullptr, hasInput ? sizeof(input) : 0,
                                        out.empty() ? nullptr : out.data(), static_cast<DWORD>(out.size()), &bytes,
                                        nullptr)
                            ? 0
                            : GetLastError();
    CloseHandle(device);
    std::printf("%lu %lu\n", error, bytes);
    return 0;
}
