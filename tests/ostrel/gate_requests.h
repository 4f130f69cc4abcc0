// The stand-in's request log as the monitor tests compare it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "client.h"
#include "gate_protocol.h"

namespace gate_test {

// One request as the stand-in logged it, reduced to what the tests compare.
struct Request {
    uint32_t code;
    uint32_t input;
    bool operator==(const Request& o) const { return code == o.code && input == o.input; }
};
std::ostream& operator<<(std::ostream& os, const Request& r);

std::vector<Request> Requests(const std::vector<standin::LogEntry>& log);
std::vector<Request> Requests(standin::Client& client);
// The entries that one process sent.
std::vector<standin::LogEntry> FromPid(const std::vector<standin::LogEntry>& log, DWORD pid);
std::vector<Request> OfCode(const std::vector<Request>& requests, uint32_t code);

Request Allow(uint32_t pid);
Request Deny(uint32_t pid);
Request Count();
Request Fetch();
Request Done();
Request Register();
Request StopMonitoring();

// Polls the log until `done` holds for it; fails the test after `timeoutMs`.
std::vector<Request> WaitForRequests(standin::Client& client,
                                     const std::function<bool(const std::vector<Request>&)>& done,
                                     DWORD timeoutMs = 5000);

}  // namespace gate_test
