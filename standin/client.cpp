#include "client.h"

#include "errors.h"
#include "fail.h"
#include "narrow.h"
#include "program_dir.h"
#include "service_control.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace standin {
namespace {

// Every wait on the service manager is bounded, so a wedged winedevice shows
// up as an error instead of a hang.
constexpr DWORD kServiceTimeoutMs = 15000;
constexpr DWORD kPollMs = 10;


// Upper-case digits without a prefix or leading zeros: 255 gives "FF", and the caller writes the
// "0x" itself. A 32-bit value needs at most eight digits and the terminator, so 16 characters are
// enough.
std::string Hex(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof(text), "%X", static_cast<unsigned>(value));
    return text;
}


// The shared service control's failures, told with the service's name.
template <typename Call>
auto Named(const std::wstring& serviceName, Call call) -> decltype(call())
{
    try {
        return call();
    } catch (const utils::SystemError& e) {
        Fail(std::string(e.what()) + " " + Narrow(serviceName), e.Code());
    }
}

DWORD DeadlineFromNow()
{
    return GetTickCount() + kServiceTimeoutMs;
}

// The size of `count` records of `size` bytes, as a request's DWORD.
DWORD RequestBytes(size_t count, size_t size)
{
    if (size != 0 && count > MAXDWORD / size)
        throw std::length_error("request too large");
    return static_cast<DWORD>(count) * static_cast<DWORD>(size);
}

}  // namespace

_PROCESS_INFO MakeRecord(uint32_t pid, const std::wstring& imagePath)
{
    constexpr size_t room = sizeof(_PROCESS_INFO::ImagePath) / sizeof(wchar_t);
    // One element is kept for the terminator: with room for 260, a path of 259 characters passes
    // and one of 260 throws instead of being cut.
    if (imagePath.size() >= room)
        throw std::length_error("standin: image path longer than 259 characters");
    _PROCESS_INFO record;
    // The path is copied without its terminator, so the zeros written here are what ends the
    // string in ImagePath.
    std::memset(&record, 0, sizeof(record));
    record.ProcessId = pid;
    std::memcpy(record.ImagePath, imagePath.data(), imagePath.size() * sizeof(wchar_t));
    return record;
}

Client::Client()
{
    // Opened without FILE_FLAG_OVERLAPPED, so DeviceIoControl returns only when the request has
    // completed. Control depends on that: it passes no OVERLAPPED and takes the byte count
    // straight from the call.
    m_handle.reset(CreateFileW(STANDIN_CTL_WIN32_NAME, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, so this test needs a handle
    // type that counts that value as empty.
    if (!m_handle)
        Fail("cannot open the control device; is the stand-in driver loaded?");
}

Client::~Client() = default;

// The one way to the device for the methods below. `what` names the operation in the error; the
// result is the number of bytes the driver wrote to `out`, which callers expecting an answer
// compare with its size. The const_cast is there because DeviceIoControl takes its input as a
// non-const pointer.
DWORD Client::Control(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, const char* what)
{
    DWORD bytes = 0;
    if (!DeviceIoControl(m_handle.get(), code, const_cast<void*>(in), inSize, out, outSize, &bytes, nullptr))
        Fail(what);
    return bytes;
}

void Client::Queue(const std::vector<_PROCESS_INFO>& records)
{
    Control(STANDIN_IOCTL_QUEUE, records.empty() ? nullptr : records.data(),
            RequestBytes(records.size(), sizeof(_PROCESS_INFO)), nullptr, 0, "queue");
}

void Client::Queue(uint32_t pid, const std::wstring& imagePath)
{
    Queue(std::vector<_PROCESS_INFO>{MakeRecord(pid, imagePath)});
}

std::vector<LogEntry> Client::ReadLog(uint32_t* dropped)
{
    std::vector<unsigned char> buffer(sizeof(STANDIN_LOG) + STANDIN_LOG_CAPACITY * sizeof(STANDIN_LOG_ENTRY));
    const DWORD bytes = Control(STANDIN_IOCTL_READ_LOG, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                                "read log");
    STANDIN_LOG header;
    if (bytes < sizeof(header))
        Fail("read log: short answer", ERROR_INVALID_DATA);
    std::memcpy(&header, buffer.data(), sizeof(header));
    if (bytes != sizeof(header) + header.Count * sizeof(STANDIN_LOG_ENTRY))
        Fail("read log: answer size does not match its count", ERROR_INVALID_DATA);
    if (dropped)
        *dropped = header.Dropped;

    std::vector<LogEntry> entries(header.Count);
    for (unsigned long i = 0; i < header.Count; ++i) {
        STANDIN_LOG_ENTRY raw;
        std::memcpy(&raw, buffer.data() + sizeof(header) + i * sizeof(raw), sizeof(raw));
        entries[i] = LogEntry{static_cast<uint32_t>(raw.Sequence),
                              static_cast<uint32_t>(raw.Code),
                              static_cast<uint32_t>(raw.Input),
                              static_cast<uint32_t>(raw.InputSize),
                              static_cast<uint32_t>(raw.OutputSize),
                              static_cast<uint32_t>(raw.BytesReturned),
                              static_cast<int32_t>(raw.Status),
                              static_cast<uint32_t>(raw.ClientPid),
                              static_cast<uint64_t>(raw.Time100ns),
                              raw.Pended != 0,
                              raw.FromRegistrant != 0};
    }
    return entries;
}

void Client::ClearLog()
{
    Control(STANDIN_IOCTL_CLEAR_LOG, nullptr, 0, nullptr, 0, "clear log");
}

void Client::Refuse(uint32_t code, uint32_t count)
{
    STANDIN_REFUSE refuse{code, count};
    Control(STANDIN_IOCTL_REFUSE, &refuse, sizeof(refuse), nullptr, 0, "refuse");
}

void Client::Surplus(uint32_t extraRecords, uint32_t partialBytes, uint32_t times)
{
    STANDIN_SURPLUS surplus{extraRecords, partialBytes, times};
    Control(STANDIN_IOCTL_SURPLUS, &surplus, sizeof(surplus), nullptr, 0, "surplus");
}

State Client::GetState()
{
    STANDIN_STATE raw{};
    if (Control(STANDIN_IOCTL_GET_STATE, nullptr, 0, &raw, sizeof(raw), "get state") != sizeof(raw))
        Fail("get state: short answer", ERROR_INVALID_DATA);
    return State{static_cast<uint32_t>(raw.Queued),
                 raw.EventRegistered != 0,
                 raw.EventSignalled != 0,
                 static_cast<uint32_t>(raw.OpenHandles),
                 static_cast<uint32_t>(raw.StopCount),
                 static_cast<uint32_t>(raw.Pended),
                 static_cast<uint32_t>(raw.PoolType),
                 static_cast<uint32_t>(raw.HostProcessId)};
}

void Client::Reset()
{
    Control(STANDIN_IOCTL_RESET, nullptr, 0, nullptr, 0, "reset");
}

void Client::WatchIdle(HANDLE event)
{
    // Handles carry only 32 significant bits even on 64-bit Windows, so the request has one fixed
    // size for both.
    const uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(event));
    Control(STANDIN_IOCTL_WATCH_IDLE, &value, sizeof(value), nullptr, 0, "watch idle");
}

void Client::ArriveAfterIdle(const std::vector<_PROCESS_INFO>& records)
{
    Control(STANDIN_IOCTL_ARRIVE_AFTER_IDLE, records.data(), RequestBytes(records.size(), sizeof(_PROCESS_INFO)),
            nullptr, 0, "arrive after idle");
}

void Client::Pend(uint32_t code, uint32_t count, uint32_t delayMs)
{
    STANDIN_PEND pend{code, count, delayMs};
    Control(STANDIN_IOCTL_PEND, &pend, sizeof(pend), nullptr, 0, "pend");
}

uint32_t Client::Release(uint32_t code, uint32_t max)
{
    STANDIN_RELEASE which{code, max};
    uint32_t released = 0;
    if (Control(STANDIN_IOCTL_RELEASE, &which, sizeof(which), &released, sizeof(released), "release") !=
        sizeof(released))
        Fail("release: short answer", ERROR_INVALID_DATA);
    return released;
}

void Client::SetUnloadable(bool unloadable)
{
    const uint32_t value = unloadable ? 1 : 0;
    Control(STANDIN_IOCTL_UNLOADABLE, &value, sizeof(value), nullptr, 0, "unloadable");
}

// Returns the whole log, not just the matching entry, as soon as it holds a request with this
// code. An entry logged before the call matches too, so clear the log first to wait for a new one.
// The log is read before the clock, so a time-out of 0 still looks once.
std::vector<LogEntry> Client::WaitFor(uint32_t code, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    for (;;) {
        std::vector<LogEntry> log = ReadLog();
        for (const LogEntry& e : log)
            if (e.code == code)
                return log;
        if (GetTickCount() - start > timeoutMs)
            Fail("no request 0x" + Hex(code) + " reached the gate device in time", ERROR_TIMEOUT);
        Sleep(kPollMs);
    }
}

void InstallService(const std::wstring& serviceName, const std::wstring& sysPath)
{
    RemoveService(serviceName);
    const std::wstring display = serviceName + L" (gate stand-in)";
    const DWORD start = GetTickCount();
    for (;;) {
        try {
            CreateDriverService(serviceName, display, sysPath, SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, nullptr);
            return;
        } catch (const utils::SystemError& e) {
            // A deleted entry lingers until its last handle is closed.
            if (e.Code() != ERROR_SERVICE_MARKED_FOR_DELETE || GetTickCount() - start > kServiceTimeoutMs)
                Fail("CreateServiceW " + Narrow(serviceName), e.Code());
        }
        Sleep(kPollMs);
    }
}

void StartService(const std::wstring& serviceName)
{
    Named(serviceName, [&] {
        try {
            StartDriverService(serviceName);
        } catch (const utils::SystemError& e) {
            if (e.Code() != ERROR_SERVICE_ALREADY_RUNNING)
                throw;
        }
    });
    const DriverServiceState service = Named(serviceName, [&] {
        return WaitForDriverService(serviceName, DeadlineFromNow(), "service stuck starting",
                                    [](const DriverServiceState& s) { return s.running || s.Stopped(); });
    });
    if (!service.running)
        Fail("service " + Narrow(serviceName) + " stopped while starting", ERROR_SERVICE_NOT_ACTIVE);
}

void StopService(const std::wstring& serviceName)
{
    if (Named(serviceName, [&] { return StopDriverService(serviceName); }) == StopAnswer::CannotStop)
        Fail("ControlService stop " + Narrow(serviceName), ERROR_INVALID_SERVICE_CONTROL);
    Named(serviceName, [&] { return WaitForDriverStopped(serviceName, DeadlineFromNow()); });
}

void RemoveService(const std::wstring& serviceName)
{
    if (!ServiceExists(serviceName))
        return;
    StopService(serviceName);
    Named(serviceName, [&] { DeleteDriverService(serviceName); });
}

namespace {
std::wstring ServiceKey(const std::wstring& serviceName)
{
    return L"SYSTEM\\CurrentControlSet\\Services\\" + serviceName;
}
}  // namespace

std::optional<UnloadNote> ReadUnloadNote(const std::wstring& serviceName)
{
    const std::wstring key = ServiceKey(serviceName);
    UnloadNote note{};
    DWORD size = sizeof(DWORD);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), STANDIN_UNLOAD_AT_START, RRF_RT_REG_DWORD, nullptr,
                     &note.openAtStart, &size) != ERROR_SUCCESS)
        return std::nullopt;
    size = sizeof(DWORD);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), STANDIN_UNLOAD_AT_END, RRF_RT_REG_DWORD, nullptr, &note.openAtEnd,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return note;
}

void ClearUnloadNote(const std::wstring& serviceName)
{
    const std::wstring key = ServiceKey(serviceName);
    for (const wchar_t* value : {STANDIN_UNLOAD_AT_START, STANDIN_UNLOAD_AT_END}) {
        const LSTATUS status = RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key.c_str(), value);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            Fail("RegDeleteKeyValueW " + Narrow(serviceName), static_cast<DWORD>(status));
    }
}

bool ServiceExists(const std::wstring& serviceName)
{
    return ServiceState(serviceName) != 0;
}

DWORD ServiceState(const std::wstring& serviceName)
{
    const DriverServiceState service = Named(serviceName, [&] { return QueryDriverService(serviceName); });
    if (!service.installed && service.openError != ERROR_SERVICE_DOES_NOT_EXIST)
        Fail("OpenServiceW " + Narrow(serviceName), service.openError);
    return service.state;
}

// Unlike WaitForState, running out of time is a result here, not an error. The service is opened
// anew on each pass, so no handle held across the sleep keeps a deleted entry alive.
bool WaitForServiceState(const std::wstring& serviceName, DWORD state, DWORD timeoutMs)
{
    const DWORD start = GetTickCount();
    while (ServiceState(serviceName) != state) {
        if (GetTickCount() - start > timeoutMs)
            return false;
        Sleep(kPollMs);
    }
    return true;
}

ServiceConfig QueryServiceConfig(const std::wstring& serviceName)
{
    handles::UniqueService scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm)
        Fail("OpenSCManagerW");
    handles::UniqueService service(OpenServiceW(scm.get(), serviceName.c_str(), SERVICE_QUERY_CONFIG));
    if (!service)
        Fail("OpenServiceW " + Narrow(serviceName));
    DWORD needed = 0;
    if (QueryServiceConfigW(service.get(), nullptr, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        Fail("QueryServiceConfigW " + Narrow(serviceName));
    // DWORD elements: the answer's strings follow a structure of DWORD alignment.
    std::vector<DWORD> storage(needed / sizeof(DWORD) + 1);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(storage.data());
    if (!QueryServiceConfigW(service.get(), config, RequestBytes(storage.size(), sizeof(DWORD)), &needed))
        Fail("QueryServiceConfigW " + Narrow(serviceName));
    auto text = [](const wchar_t* s) { return s ? std::wstring(s) : std::wstring(); };
    return ServiceConfig{config->dwServiceType,          config->dwStartType,
                         config->dwErrorControl,         config->dwTagId,
                         text(config->lpBinaryPathName), text(config->lpLoadOrderGroup),
                         text(config->lpDependencies),   text(config->lpDisplayName)};
}

std::wstring DriverPathBesideProgram()
{
    try {
        return DriverImageBeside(ProgramDir());
    } catch (const utils::SystemError& e) {
        Fail(e.what(), e.Code());
    }
}

}  // namespace standin
