#include "counted_calls.h"

#include <atomic>
#include <cstdint>

namespace test_support {

namespace {

std::atomic<unsigned> g_ioctls{0};
std::atomic<unsigned> g_opens{0};
std::atomic<unsigned> g_looks{0};
std::atomic<int64_t> g_openTicks{0};
std::atomic<int64_t> g_lookTicks{0};
decltype(&::DeviceIoControl) g_realIoctl = nullptr;
decltype(&::CreateFileW) g_realCreateFile = nullptr;
decltype(&::GetFileType) g_realGetFileType = nullptr;

int64_t Ticks()
{
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double TicksToMs(int64_t ticks)
{
    LARGE_INTEGER frequency;
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

BOOL WINAPI CountingIoctl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD bytes,
                          LPOVERLAPPED overlapped)
{
    ++g_ioctls;
    return g_realIoctl(device, code, in, inSize, out, outSize, bytes, overlapped);
}

HANDLE WINAPI CountingCreateFile(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                 DWORD disposition, DWORD flags, HANDLE templateFile)
{
    ++g_opens;
    const int64_t start = Ticks();
    HANDLE result = g_realCreateFile(name, access, share, security, disposition, flags, templateFile);
    g_openTicks += Ticks() - start;
    return result;
}

DWORD WINAPI CountingGetFileType(HANDLE file)
{
    ++g_looks;
    const int64_t start = Ticks();
    DWORD result = g_realGetFileType(file);
    g_lookTicks += Ticks() - start;
    return result;
}

}  // namespace

CountedCalls::CountedCalls(HMODULE module)
    : m_ioctl(module, "kernel32.dll", "DeviceIoControl", reinterpret_cast<const void*>(&CountingIoctl)),
      m_open(module, "kernel32.dll", "CreateFileW", reinterpret_cast<const void*>(&CountingCreateFile)),
      m_look(module, "kernel32.dll", "GetFileType", reinterpret_cast<const void*>(&CountingGetFileType))
{
    g_realIoctl = m_ioctl.Original<decltype(&::DeviceIoControl)>();
    g_realCreateFile = m_open.Original<decltype(&::CreateFileW)>();
    g_realGetFileType = m_look.Original<decltype(&::GetFileType)>();
    Reset();
}

void CountedCalls::Reset()
{
    g_ioctls = 0;
    g_opens = 0;
    g_looks = 0;
    g_openTicks = 0;
    g_lookTicks = 0;
}

unsigned CountedCalls::Ioctls()
{
    return g_ioctls;
}
unsigned CountedCalls::Opens()
{
    return g_opens;
}
unsigned CountedCalls::Looks()
{
    return g_looks;
}
double CountedCalls::OpenMs()
{
    return TicksToMs(g_openTicks);
}
double CountedCalls::LookMs()
{
    return TicksToMs(g_lookTicks);
}

}  // namespace test_support
