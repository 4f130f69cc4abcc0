// A gate request sent with its own OVERLAPPED, for tests that see it pend.
#pragma once

#include <windows.h>

#include <cstring>
#include <vector>

#include "support.h"

namespace standin_test {

// The bytes of a plain value, as a request's input.
template <typename T>
std::vector<unsigned char> Bytes(const T& value)
{
    std::vector<unsigned char> bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

// One request with its own OVERLAPPED and buffers, which live until it has
// completed: the destructor cancels a request still pending and waits for it.
class Request {
public:
    Request(HANDLE device, DWORD code, const std::vector<unsigned char>& in, DWORD outSize)
        : m_device(device), m_event(MakeEvent()), m_in(in), m_out(outSize, 0xEE)
    {
        std::memset(&m_overlapped, 0, sizeof(m_overlapped));
        m_overlapped.hEvent = m_event.get();
        DWORD bytes = 0;
        m_sent = DeviceIoControl(device, code, m_in.empty() ? nullptr : m_in.data(), static_cast<DWORD>(m_in.size()),
                                 m_out.empty() ? nullptr : m_out.data(), outSize, &bytes, &m_overlapped)
                     ? 0
                     : GetLastError();
        if (m_sent != ERROR_IO_PENDING)
            m_finished = true;
    }
    ~Request()
    {
        if (!m_finished) {
            CancelIoEx(m_device, &m_overlapped);
            Finish();
        }
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // 0 when the call completed at once, ERROR_IO_PENDING when it pended, else its error.
    DWORD Sent() const { return m_sent; }
    bool Completes(DWORD timeoutMs) { return IsSignalled(m_event.get(), timeoutMs); }
    // Waits for completion: 0 or the request's error, and the bytes returned.
    DWORD Finish(DWORD* bytes = nullptr)
    {
        DWORD got = 0;
        const DWORD error = GetOverlappedResult(m_device, &m_overlapped, &got, TRUE) ? 0 : GetLastError();
        m_finished = true;
        if (bytes)
            *bytes = got;
        return error;
    }
    void Cancel() { CancelIoEx(m_device, &m_overlapped); }
    const std::vector<unsigned char>& Out() const { return m_out; }

private:
    HANDLE m_device;
    handles::UniqueKernelHandle m_event;
    std::vector<unsigned char> m_in;
    std::vector<unsigned char> m_out;
    OVERLAPPED m_overlapped;
    DWORD m_sent = 0;
    bool m_finished = false;
};

}  // namespace standin_test
