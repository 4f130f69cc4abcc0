// The monitor tests' fixture: monitoring ended and a clean stand-in, loaded
// as the kernel service kStandInService, around every test.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "unique_any.h"

namespace gate_test {

extern const wchar_t kStandInService[];

// Every test starts with monitoring ended and a clean stand-in.
class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void Queue(const std::vector<uint32_t>& pids);

    std::unique_ptr<standin::Client> client;
};

// Hands a step between the callback on the worker and the test's thread:
// manual-reset, so a Set before the Wait is not lost.
class TestEvent {
public:
    TestEvent() : m_handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    void Set() { ::SetEvent(m_handle.get()); }
    bool Wait(DWORD ms) { return ::WaitForSingleObject(m_handle.get(), ms) == WAIT_OBJECT_0; }
    HANDLE Get() const { return m_handle.get(); }

private:
    handles::UniqueKernelHandle m_handle;
};

std::wstring ImagePathFor(uint32_t pid);
// One record a pid, each with its ImagePathFor.
std::vector<_PROCESS_INFO> HeldRecords(const std::vector<uint32_t>& pids);

}  // namespace gate_test
