#include "stand_in_environment.h"
#include "support.h"

#include <cstring>
#include <stdexcept>

namespace standin_test {

handles::UniqueKernelHandle OpenDevice(const wchar_t* path, DWORD flags)
{
    return handles::UniqueKernelHandle(
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr));
}

Gate::Gate() : m_handle(OpenDevice(KORVEL_DEVICE_PATH, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED))
{
    if (!m_handle)
        throw std::runtime_error("cannot open the gate device");
}

DWORD Gate::Send(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytes)
{
    DWORD local = 0;
    if (!DeviceIoControl(m_handle.get(), code, const_cast<void*>(in), inSize, out, outSize, bytes ? bytes : &local,
                         nullptr))
        return GetLastError();
    return 0;
}

uint32_t Gate::Count()
{
    uint32_t count = 0;
    DWORD bytes = 0;
    const DWORD error = Send(IOCTL_GET_DISPATCH_COUNT, nullptr, 0, &count, sizeof(count), &bytes);
    if (error || bytes != sizeof(count))
        throw std::runtime_error("count request failed");
    return count;
}

std::vector<_PROCESS_INFO> Gate::Fetch(uint32_t room, DWORD* bytes)
{
    std::vector<_PROCESS_INFO> records(room);
    std::memset(records.data(), 0, room * sizeof(_PROCESS_INFO));
    DWORD got = 0;
    if (Send(IOCTL_GET_GRAY_LIST, nullptr, 0, records.data(), static_cast<DWORD>(room * sizeof(_PROCESS_INFO)), &got))
        throw std::runtime_error("fetch request failed");
    if (bytes)
        *bytes = got;
    records.resize(got / sizeof(_PROCESS_INFO));
    return records;
}

handles::UniqueKernelHandle MakeEvent()
{
    handles::UniqueKernelHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event)
        throw std::runtime_error("CreateEventW failed");
    return event;
}

bool IsSignalled(HANDLE event, DWORD timeoutMs)
{
    return WaitForSingleObject(event, timeoutMs) == WAIT_OBJECT_0;
}

std::vector<_PROCESS_INFO> MakeRecords(uint32_t firstPid, size_t count)
{
    std::vector<_PROCESS_INFO> records;
    for (size_t i = 0; i < count; ++i) {
        const uint32_t pid = firstPid + static_cast<uint32_t>(i);
        records.push_back(standin::MakeRecord(pid, L"C:\\held\\proc" + std::to_wstring(pid) + L".exe"));
    }
    return records;
}

bool SameRecord(const _PROCESS_INFO& a, const _PROCESS_INFO& b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

void StandinTest::SetUp()
{
    client = std::make_unique<standin::Client>();
    client->Reset();
}

}  // namespace standin_test

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new test_support::StandInEnvironment(standin_test::kServiceName));
    return RUN_ALL_TESTS();
}
