// Shared pieces of the stand-in driver tests: the service they load, a gate
// handle opened the way the library opens it, and a fixture on a clean driver.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "gate_protocol.h"
#include "wait.h"

namespace standin_test {

inline const std::wstring kServiceName = L"KorvelStandInTest";

// NTSTATUS values as DeviceIoControl reports them.
constexpr DWORD kRefused = ERROR_GEN_FAILURE;             // STATUS_UNSUCCESSFUL
constexpr DWORD kBadParameter = ERROR_INVALID_PARAMETER;  // STATUS_INVALID_PARAMETER
constexpr DWORD kTooSmall = ERROR_INSUFFICIENT_BUFFER;    // STATUS_BUFFER_TOO_SMALL
constexpr DWORD kNotAGateCode = ERROR_INVALID_FUNCTION;   // STATUS_INVALID_DEVICE_REQUEST
constexpr int32_t kStatusUnsuccessful = static_cast<int32_t>(0xC0000001);
constexpr int32_t kStatusInvalidParameter = static_cast<int32_t>(0xC000000D);
constexpr int32_t kStatusInvalidDeviceRequest = static_cast<int32_t>(0xC0000010);
constexpr int32_t kStatusBufferTooSmall = static_cast<int32_t>(0xC0000023);

// A raw handle on a device, opened with the given flags.
handles::UniqueKernelHandle OpenDevice(const wchar_t* path, DWORD flags);

// The 4 bytes that carry a handle in a registration.
inline uint32_t HandleValue(HANDLE h)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
}

// The gate device as the library opens it: read/write, no sharing, overlapped.
class Gate {
public:
    Gate();
    // 0 on success, else the Win32 error of the failed request.
    DWORD Send(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytes = nullptr);
    DWORD SendPid(DWORD code, uint32_t pid) { return Send(code, &pid, sizeof(pid), nullptr, 0); }
    DWORD Register(HANDLE event) { return SendPid(IOCTL_REGISTER_EVENT, HandleValue(event)); }
    uint32_t Count();
    std::vector<_PROCESS_INFO> Fetch(uint32_t room, DWORD* bytes = nullptr);
    HANDLE get() const { return m_handle.get(); }

private:
    handles::UniqueKernelHandle m_handle;
};

// A manual-reset event of this process, unsignalled.
handles::UniqueKernelHandle MakeEvent();
bool IsSignalled(HANDLE event, DWORD timeoutMs = 0);

using test_support::WaitUntil;

// Distinct, recognisable records.
std::vector<_PROCESS_INFO> MakeRecords(uint32_t firstPid, size_t count);
bool SameRecord(const _PROCESS_INFO& a, const _PROCESS_INFO& b);

// Every test starts on a reset driver.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override;
    std::unique_ptr<standin::Client> client;
};

}  // namespace standin_test
