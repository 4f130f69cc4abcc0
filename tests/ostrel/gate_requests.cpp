#include "gate_requests.h"

#include <gtest/gtest.h>

#include "deadline.h"

namespace gate_test {

std::ostream& operator<<(std::ostream& os, const Request& r)
{
    return os << "{0x" << std::hex << r.code << std::dec << ", " << r.input << "}";
}

std::vector<Request> Requests(const std::vector<standin::LogEntry>& log)
{
    std::vector<Request> out;
    for (const standin::LogEntry& e : log) {
        // The registration carries a handle value that the test cannot know.
        out.push_back({e.code, e.code == IOCTL_REGISTER_EVENT ? ~0u : e.input});
    }
    return out;
}

std::vector<Request> Requests(standin::Client& client)
{
    return Requests(client.ReadLog());
}

// Has to run on the raw log: Requests() drops clientPid, and the senders can no longer be told
// apart after it.
std::vector<standin::LogEntry> FromPid(const std::vector<standin::LogEntry>& log, DWORD pid)
{
    std::vector<standin::LogEntry> out;
    for (const standin::LogEntry& e : log) {
        if (e.clientPid == pid) {
            out.push_back(e);
        }
    }
    return out;
}

std::vector<Request> OfCode(const std::vector<Request>& requests, uint32_t code)
{
    std::vector<Request> out;
    for (const Request& r : requests) {
        if (r.code == code) {
            out.push_back(r);
        }
    }
    return out;
}

Request Allow(uint32_t pid)
{
    return {IOCTL_ALLOW_PROCESS, pid};
}
Request Deny(uint32_t pid)
{
    return {IOCTL_DENY_PROCESS, pid};
}
Request Count()
{
    return {IOCTL_GET_DISPATCH_COUNT, 0};
}
Request Fetch()
{
    return {IOCTL_GET_GRAY_LIST, 0};
}
Request Done()
{
    return {IOCTL_DISPATCH_DONE, 0};
}
Request StopMonitoring()
{
    return {IOCTL_STOP_MONITORING, 0};
}
Request Register()
{
    // The input is the event's handle value, which the test cannot know.
    return {IOCTL_REGISTER_EVENT, ~0u};
}

std::vector<Request> WaitForRequests(standin::Client& client,
                                     const std::function<bool(const std::vector<Request>&)>& done, DWORD timeoutMs)
{
    std::vector<Request> requests;
    if (!test_support::PollUntil([&] { return done(requests = Requests(client)); }, timeoutMs, 10)) {
        ADD_FAILURE() << "the expected requests did not arrive; " << requests.size() << " logged";
    }
    return requests;
}

}  // namespace gate_test
