// C++ client of the stand-in driver's control device, and the service helpers
// that load it as a kernel-driver service, on the service control the library
// shares (service_control.h). Used by tests, tools and benchmarks.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ostrel.h"
#include "standin_control.h"
#include "unique_any.h"

namespace standin {

struct LogEntry {
    uint32_t sequence;
    uint32_t code;
    uint32_t input;
    uint32_t inputSize;
    uint32_t outputSize;
    uint32_t bytesReturned;
    int32_t status;
    uint32_t clientPid;
    uint64_t time100ns;   // arrival, on the performance counter's clock in 100 ns units
    bool pended;          // answered STATUS_PENDING; status is 0x103 until it completes
    bool fromRegistrant;  // sent by the open that held the registration when it was answered
};

struct State {
    uint32_t queued;
    bool eventRegistered;
    bool eventSignalled;
    uint32_t openHandles;
    uint32_t stopCount;
    uint32_t pended;         // gate requests pended and not yet completed
    uint32_t poolType;       // POOL_TYPE of the driver's non-paged memory
    uint32_t hostProcessId;  // the process the driver was loaded in
};

// A zero-filled record; throws std::length_error for a path of more than 259
// characters, which would leave no room for the terminator.
_PROCESS_INFO MakeRecord(uint32_t pid, const std::wstring& imagePath);

// Opens \\.\korvelctl; throws std::runtime_error when the driver is not loaded.
class Client {
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void Queue(const std::vector<_PROCESS_INFO>& records);
    void Queue(uint32_t pid, const std::wstring& imagePath);
    // Oldest first. `dropped` gets the number of requests the full log lost.
    std::vector<LogEntry> ReadLog(uint32_t* dropped = nullptr);
    void ClearLog();
    void Refuse(uint32_t code, uint32_t count);
    void Surplus(uint32_t extraRecords, uint32_t partialBytes, uint32_t times = 1);
    State GetState();
    void Reset();
    // The driver sets `event` (of this process) whenever it answers a count
    // request with 0; null stops that.
    void WatchIdle(HANDLE event);
    // These records arrive while the driver answers its next count with 0.
    void ArriveAfterIdle(const std::vector<_PROCESS_INFO>& records);

    // Pending. The next `count` requests of gate `code` (kPendEvery: all of
    // them, 0: none) are answered STATUS_PENDING and complete later with the
    // answer and bytes-returned they would have had at that moment: after
    // `delayMs` (0: as soon as the driver's timer runs), or with kHold only
    // through Release, Reset, CancelIoEx (STATUS_CANCELLED) or the closing of
    // their handle. A request that Refuse also fails fails when it completes.
    static constexpr uint32_t kHold = STANDIN_PEND_HOLD;
    static constexpr uint32_t kPendEvery = STANDIN_PEND_EVERY;
    void Pend(uint32_t code, uint32_t count, uint32_t delayMs);
    // Completes pended requests of `code` (0: any) now, oldest first, at most
    // `max`; returns how many.
    uint32_t Release(uint32_t code = 0, uint32_t max = 0xFFFFFFFFu);

    // False takes the driver's unload routine away, true gives it back (as
    // Reset does): a driver without one cannot be stopped.
    void SetUnloadable(bool unloadable);

    // Polls the log until an entry with `code` appears (and returns the log),
    // or the timeout passes (throws std::runtime_error).
    std::vector<LogEntry> WaitFor(uint32_t code, DWORD timeoutMs = 5000);

private:
    DWORD Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, const char* what);

    handles::UniqueKernelHandle m_handle;
};

// The stand-in as a kernel-driver service under `serviceName`, from `sysPath`.
// Install replaces an entry of the same name left behind by an earlier run.
void InstallService(const std::wstring& serviceName, const std::wstring& sysPath);
void StartService(const std::wstring& serviceName);   // waits for SERVICE_RUNNING
void StopService(const std::wstring& serviceName);    // waits for SERVICE_STOPPED
void RemoveService(const std::wstring& serviceName);  // stops first if needed
bool ServiceExists(const std::wstring& serviceName);
// SERVICE_STOPPED, SERVICE_RUNNING...; 0 when there is no such service.
DWORD ServiceState(const std::wstring& serviceName);
// Waits (bounded) until the service is in `state`; false when it never was.
bool WaitForServiceState(const std::wstring& serviceName, DWORD state, DWORD timeoutMs = 15000);

// What the stand-in's last unload noted under its service's key: how many
// handles of its devices were open when the unload began and when it ended.
struct UnloadNote {
    DWORD openAtStart;
    DWORD openAtEnd;
};
// None when no unload has noted anything since the last ClearUnloadNote.
std::optional<UnloadNote> ReadUnloadNote(const std::wstring& serviceName);
void ClearUnloadNote(const std::wstring& serviceName);

// The service's configuration as the service manager stores it.
struct ServiceConfig {
    DWORD serviceType;
    DWORD startType;
    DWORD errorControl;
    DWORD tagId;
    std::wstring binaryPath;
    std::wstring loadOrderGroup;
    std::wstring firstDependency;  // the list's first entry; empty when none
    std::wstring displayName;
};
// Throws std::runtime_error when the service cannot be opened or read.
ServiceConfig QueryServiceConfig(const std::wstring& serviceName);

// Path of the stand-in driver beside the calling program for this system's
// kernel, chosen as the library chooses its driver: <dir>\i386\korvel.sys on
// 32-bit Windows, <dir>\amd64\korvel.sys on AMD64; any other kernel (ARM64)
// throws std::runtime_error.
std::wstring DriverPathBesideProgram();

}  // namespace standin
