// PollUntil for tests: the result says what was awaited and for how long, so
// a failed EXPECT_TRUE(WaitUntil(...)) explains itself.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "deadline.h"

namespace test_support {

template <typename Done>
::testing::AssertionResult WaitUntil(Done&& done, DWORD timeoutMs, const std::string& what, DWORD pollMs = 20)
{
    const Deadline deadline(timeoutMs);
    if (PollUntil(done, timeoutMs, pollMs))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "gave up after " << deadline.Elapsed() << " ms waiting for " << what;
}

}  // namespace test_support
