// Waiting for the worker without waiting for a time: the stand-in's idle
// watch and the state of the event the worker sleeps on.
#pragma once

#include <windows.h>

#include <vector>

#include "client.h"
#include "gate_requests.h"
#include "wait.h"

namespace gate_test {

// Has the driver note each count it answers with 0, for WaitUntilQuiet. A
// reset of the stand-in ends the watch.
void WatchIdle(standin::Client& client);
// Waits until the worker went back to sleep: the driver answered a count with
// 0 and holds nothing, and nothing has signalled the worker since.
std::vector<Request> WaitUntilQuiet(standin::Client& client, DWORD timeoutMs = 5000);

// Waits until the event the worker sleeps on is signalled: by the driver, or
// by Deinit, which signals it before it waits for the worker.
::testing::AssertionResult WaitForWorkerSignal(standin::Client& client, DWORD timeoutMs = 5000);

}  // namespace gate_test
