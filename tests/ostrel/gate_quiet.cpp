#include "gate_quiet.h"

#include <gtest/gtest.h>

#include "deadline.h"
#include "unique_any.h"

namespace gate_test {

namespace {

// Set by the driver at each count it answers with 0; auto-reset, so each
// wait takes one answer.
HANDLE IdleEvent()
{
    static handles::UniqueKernelHandle idle(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    return idle.get();
}

}  // namespace

void WatchIdle(standin::Client& client)
{
    ::ResetEvent(IdleEvent());
    client.WatchIdle(IdleEvent());
}

// After a count answered 0 the worker waits for its event and nothing else.
// So once the driver has answered 0, holds nothing and has not signalled
// since, no request can follow until someone queues or signals.
std::vector<Request> WaitUntilQuiet(standin::Client& client, DWORD timeoutMs)
{
    const test_support::Deadline deadline(timeoutMs);
    std::vector<Request> requests;
    for (;;) {
        if (deadline.Passed() || ::WaitForSingleObject(IdleEvent(), deadline.Left()) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the worker did not go back to sleep; " << Requests(client).size() << " requests logged";
            return Requests(client);
        }
        standin::State state = client.GetState();
        requests = Requests(client);
        if (state.queued == 0 && !state.eventSignalled && !requests.empty() &&
            requests.back().code == IOCTL_GET_DISPATCH_COUNT) {
            // The worker sleeps: an answer of 0 still noted belongs to this wait.
            ::ResetEvent(IdleEvent());
            return requests;
        }
    }
}

::testing::AssertionResult WaitForWorkerSignal(standin::Client& client, DWORD timeoutMs)
{
    return test_support::WaitUntil([&] { return client.GetState().eventSignalled; }, timeoutMs,
                                   "the driver to signal the worker's event", 1);
}

}  // namespace gate_test
