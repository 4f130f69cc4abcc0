// Every control code of both devices with every wrong size, with null
// buffers, and codes neither device knows: each gets a clear status, nothing
// changes, and the driver still answers afterwards.
#include "request.h"
#include "support.h"

#include <algorithm>
#include <cstring>

namespace standin_test {
namespace {

// Sends malformed requests straight to both devices through DeviceIoControl and checks the error
// as well as the state left behind. One table describes each control code with an input it
// accepts, a second lists pairs of sizes with the expected answer, and the two are joined by name.
// After each request, or each pair of unknown ones, both devices are queried, and a refusal must
// have left the driver's counters and registration as a reset leaves them.
constexpr DWORD kRecord = sizeof(_PROCESS_INFO);
// One megabyte. The record codes are expected to refuse it, so it must either exceed their most or
// not divide into whole records.
constexpr DWORD kHuge = 1u << 20;
constexpr DWORD kUnknown = ERROR_INVALID_FUNCTION;  // STATUS_INVALID_DEVICE_REQUEST

// What one control code accepts, and which device takes it: the gate when gate is true, otherwise
// the control device.
struct Contract {
    const char* name;
    bool gate;
    DWORD code;
    std::vector<unsigned char> valid;  // an input the code accepts (or the first bytes of one)
    DWORD rightIn;                     // a right input size, and the least output, for the null buffers
    DWORD leastOut;
};

// Builds the table at run time because Register needs the value of a live event handle. Only the
// number is stored, so the caller must keep the event open while it uses the rows.
std::vector<Contract> Contracts(HANDLE event)
{
    const uint32_t handle = HandleValue(event);
    const STANDIN_REFUSE refuse{IOCTL_DISPATCH_DONE, 0};
    const STANDIN_SURPLUS surplus{0, 0, 0};
    const STANDIN_PEND pend{IOCTL_DISPATCH_DONE, 0, 0};
    const STANDIN_RELEASE release{0, 0};
    const uint32_t noWatch = 0;
    // Queue and ArriveAfterIdle have no valid bytes because zero-filled records are accepted.
    // Their rightIn is still one record, which gives the null-buffer test a length to claim.
    return {
        {"Register", true, IOCTL_REGISTER_EVENT, Bytes(handle), 4, 0},
        {"Count", true, IOCTL_GET_DISPATCH_COUNT, {}, 0, 4},
        {"Fetch", true, IOCTL_GET_GRAY_LIST, {}, 0, 0},
        {"Done", true, IOCTL_DISPATCH_DONE, {}, 0, 0},
        {"Allow", true, IOCTL_ALLOW_PROCESS, Bytes(uint32_t{42}), 4, 0},
        {"Deny", true, IOCTL_DENY_PROCESS, Bytes(uint32_t{42}), 4, 0},
        {"Stop", true, IOCTL_STOP_MONITORING, {}, 0, 0},
        {"Queue", false, STANDIN_IOCTL_QUEUE, {}, kRecord, 0},
        {"ReadLog", false, STANDIN_IOCTL_READ_LOG, {}, 0, sizeof(STANDIN_LOG)},
        {"ClearLog", false, STANDIN_IOCTL_CLEAR_LOG, {}, 0, 0},
        {"Refuse", false, STANDIN_IOCTL_REFUSE, Bytes(refuse), sizeof(refuse), 0},
        {"Surplus", false, STANDIN_IOCTL_SURPLUS, Bytes(surplus), sizeof(surplus), 0},
        {"GetState", false, STANDIN_IOCTL_GET_STATE, {}, 0, sizeof(STANDIN_STATE)},
        {"Reset", false, STANDIN_IOCTL_RESET, {}, 0, 0},
        {"WatchIdle", false, STANDIN_IOCTL_WATCH_IDLE, Bytes(noWatch), 4, 0},
        {"ArriveAfterIdle", false, STANDIN_IOCTL_ARRIVE_AFTER_IDLE, {}, kRecord, 0},
        {"Pend", false, STANDIN_IOCTL_PEND, Bytes(pend), sizeof(pend), 0},
        {"Release", false, STANDIN_IOCTL_RELEASE, Bytes(release), sizeof(release), 0},
    };
}

// One request of a code with the given sizes, and what it must answer: 0 or
// the Win32 error. The gate takes at least the input and output its code
// names and ignores more; the control device wants its structures exactly,
// and whole records up to its most (8192 for the queue, 4 late ones).
struct SizeCase {
    // Must match a Contract name exactly, otherwise the size test stops at this row.
    const char* contract;
    DWORD inSize;
    DWORD outSize;
    DWORD expected;
};

constexpr DWORD kOk = 0;
const SizeCase kSizeCases[] = {
    {"Register", 0, 0, kBadParameter},
    {"Register", 1, 0, kBadParameter},
    {"Register", 5, 0, kOk},
    {"Register", kHuge, 0, kOk},
    {"Register", 3, 0, kBadParameter},
    {"Register", 4, 0, kOk},
    {"Register", 4, 1, kOk},
    {"Register", 4, kHuge, kOk},
    {"Count", 0, 0, kTooSmall},
    {"Count", 1, 0, kTooSmall},
    {"Count", kHuge, 0, kTooSmall},
    {"Count", 0, 1, kTooSmall},
    {"Count", 0, 5, kOk},
    {"Count", 0, kHuge, kOk},
    {"Count", 0, 3, kTooSmall},
    {"Fetch", 0, 0, kOk},
    {"Fetch", 1, 0, kOk},
    {"Fetch", kHuge, 0, kOk},
    {"Fetch", 0, 1, kOk},
    {"Fetch", 0, kHuge, kOk},
    {"Done", 0, 0, kOk},
    {"Done", 1, 0, kOk},
    {"Done", kHuge, 0, kOk},
    {"Done", 0, 1, kOk},
    {"Done", 0, kHuge, kOk},
    {"Allow", 0, 0, kBadParameter},
    {"Allow", 1, 0, kBadParameter},
    {"Allow", 5, 0, kOk},
    {"Allow", kHuge, 0, kOk},
    {"Allow", 3, 0, kBadParameter},
    {"Allow", 4, 0, kOk},
    {"Allow", 4, 1, kOk},
    {"Allow", 4, kHuge, kOk},
    {"Deny", 0, 0, kBadParameter},
    {"Deny", 1, 0, kBadParameter},
    {"Deny", 5, 0, kOk},
    {"Deny", kHuge, 0, kOk},
    {"Deny", 3, 0, kBadParameter},
    {"Deny", 4, 0, kOk},
    {"Deny", 4, 1, kOk},
    {"Deny", 4, kHuge, kOk},
    {"Stop", 0, 0, kOk},
    {"Stop", 1, 0, kOk},
    {"Stop", kHuge, 0, kOk},
    {"Stop", 0, 1, kOk},
    {"Stop", 0, kHuge, kOk},
    {"Queue", 0, 0, kOk},
    {"Queue", 1, 0, kBadParameter},
    {"Queue", kRecord + 1, 0, kBadParameter},
    {"Queue", kHuge, 0, kBadParameter},
    {"Queue", kRecord - 1, 0, kBadParameter},
    {"Queue", 0, 1, kOk},
    {"Queue", 0, kHuge, kOk},
    {"ReadLog", 0, 0, kTooSmall},
    {"ReadLog", 1, 0, kBadParameter},
    {"ReadLog", kHuge, 0, kBadParameter},
    {"ReadLog", 0, 1, kTooSmall},
    {"ReadLog", 0, 13, kOk},
    {"ReadLog", 0, kHuge, kOk},
    {"ReadLog", 0, 11, kTooSmall},
    {"ClearLog", 0, 0, kOk},
    {"ClearLog", 1, 0, kBadParameter},
    {"ClearLog", kHuge, 0, kBadParameter},
    {"ClearLog", 0, 1, kOk},
    {"ClearLog", 0, kHuge, kOk},
    {"Refuse", 0, 0, kBadParameter},
    {"Refuse", 1, 0, kBadParameter},
    {"Refuse", 9, 0, kBadParameter},
    {"Refuse", kHuge, 0, kBadParameter},
    {"Refuse", 7, 0, kBadParameter},
    {"Refuse", 8, 0, kOk},
    {"Refuse", 8, 1, kOk},
    {"Refuse", 8, kHuge, kOk},
    {"Surplus", 0, 0, kBadParameter},
    {"Surplus", 1, 0, kBadParameter},
    {"Surplus", 13, 0, kBadParameter},
    {"Surplus", kHuge, 0, kBadParameter},
    {"Surplus", 11, 0, kBadParameter},
    {"Surplus", 12, 0, kOk},
    {"Surplus", 12, 1, kOk},
    {"Surplus", 12, kHuge, kOk},
    {"GetState", 0, 0, kTooSmall},
    {"GetState", 1, 0, kBadParameter},
    {"GetState", kHuge, 0, kBadParameter},
    {"GetState", 0, 1, kTooSmall},
    {"GetState", 0, 33, kOk},
    {"GetState", 0, kHuge, kOk},
    {"GetState", 0, 31, kTooSmall},
    {"Reset", 0, 0, kOk},
    {"Reset", 1, 0, kBadParameter},
    {"Reset", kHuge, 0, kBadParameter},
    {"Reset", 0, 1, kOk},
    {"Reset", 0, kHuge, kOk},
    {"WatchIdle", 0, 0, kBadParameter},
    {"WatchIdle", 1, 0, kBadParameter},
    {"WatchIdle", 5, 0, kBadParameter},
    {"WatchIdle", kHuge, 0, kBadParameter},
    {"WatchIdle", 3, 0, kBadParameter},
    {"WatchIdle", 4, 0, kOk},
    {"WatchIdle", 4, 1, kOk},
    {"WatchIdle", 4, kHuge, kOk},
    {"ArriveAfterIdle", 0, 0, kOk},
    {"ArriveAfterIdle", 1, 0, kBadParameter},
    {"ArriveAfterIdle", kRecord + 1, 0, kBadParameter},
    {"ArriveAfterIdle", kHuge, 0, kBadParameter},
    {"ArriveAfterIdle", kRecord - 1, 0, kBadParameter},
    {"ArriveAfterIdle", 0, 1, kOk},
    {"ArriveAfterIdle", 0, kHuge, kOk},
    {"Pend", 0, 0, kBadParameter},
    {"Pend", 1, 0, kBadParameter},
    {"Pend", 13, 0, kBadParameter},
    {"Pend", kHuge, 0, kBadParameter},
    {"Pend", 11, 0, kBadParameter},
    {"Pend", 12, 0, kOk},
    {"Pend", 12, 1, kOk},
    {"Pend", 12, kHuge, kOk},
    {"Release", 0, 0, kOk},
    {"Release", 1, 0, kBadParameter},
    {"Release", 9, 0, kBadParameter},
    {"Release", kHuge, 0, kBadParameter},
    {"Release", 7, 0, kBadParameter},
    {"Release", 0, 1, kOk},
    {"Release", 0, kHuge, kOk},
    {"Release", 8, 0, kOk},
    // One whole record, exactly the most, and one more.
    {"Queue", kRecord, 0, kOk},
    {"Queue", 8192 * kRecord, 0, kOk},
    {"Queue", 8193 * kRecord, 0, kBadParameter},
    {"ArriveAfterIdle", kRecord, 0, kOk},
    {"ArriveAfterIdle", 4 * kRecord, 0, kOk},
    {"ArriveAfterIdle", 5 * kRecord, 0, kBadParameter},
};

class BadRequest : public StandinTest {
protected:
    // The base set-up runs first. A failed assertion here keeps the test body from running, so the
    // tests can use both handles without checking them.
    void SetUp() override
    {
        StandinTest::SetUp();
        // Opened without FILE_FLAG_OVERLAPPED, which lets Send pass no OVERLAPPED and get the
        // final status when the call returns.
        gate = OpenDevice(KORVEL_DEVICE_PATH, FILE_ATTRIBUTE_NORMAL);
        control = OpenDevice(STANDIN_CTL_WIN32_NAME, FILE_ATTRIBUTE_NORMAL);
        ASSERT_TRUE(gate);
        ASSERT_TRUE(control);
    }

    // Returns 0 or the Win32 error, the same form as SizeCase::expected. DeviceIoControl needs the
    // byte count variable when there is no OVERLAPPED, though the count itself is dropped.
    DWORD Send(bool onGate, DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize)
    {
        DWORD bytes = 0;
        return DeviceIoControl(onGate ? gate.get() : control.get(), code, const_cast<void*>(in), inSize, out, outSize,
                               &bytes, nullptr)
                   ? 0
                   : GetLastError();
    }

    // Both devices still answer, and a refused request changed nothing.
    void ExpectAlive(bool refused)
    {
        standin::State state{};
        ASSERT_NO_THROW(state = client->GetState());
        // Preset to a value other than 0, so that the 0 expected below must have been written by
        // the driver.
        uint32_t count = 7;
        ASSERT_EQ(Send(true, IOCTL_GET_DISPATCH_COUNT, nullptr, 0, &count, sizeof(count)), 0u);
        // An accepted request may rightly change the state, so then only the answers count. The
        // zeros hold only if the state was clean before the request. A failed ASSERT above leaves
        // this helper but not the caller's loop.
        if (refused) {
            EXPECT_EQ(state.queued, 0u);
            EXPECT_EQ(count, 0u);
            EXPECT_FALSE(state.eventRegistered);
            EXPECT_EQ(state.stopCount, 0u);
            EXPECT_EQ(state.pended, 0u);
        }
    }

    handles::UniqueKernelHandle gate;
    handles::UniqueKernelHandle control;
};

TEST_F(BadRequest, EveryWrongSizeGetsAClearStatus)
{
    auto event = MakeEvent();
    const std::vector<Contract> contracts = Contracts(event.get());
    for (const SizeCase& sc : kSizeCases) {
        SCOPED_TRACE(std::string(sc.contract) + " in " + std::to_string(sc.inSize) + " out " +
                     std::to_string(sc.outSize));
        const auto c = std::find_if(contracts.begin(), contracts.end(),
                                    [&](const Contract& each) { return std::strcmp(each.name, sc.contract) == 0; });
        ASSERT_NE(c, contracts.end());
        client->Reset();
        std::vector<unsigned char> in(sc.inSize, 0);
        std::memcpy(in.data(), c->valid.data(), std::min<size_t>(in.size(), c->valid.size()));
        std::vector<unsigned char> out(sc.outSize, 0xEE);
        EXPECT_EQ(Send(c->gate, c->code, sc.inSize ? in.data() : nullptr, sc.inSize, sc.outSize ? out.data() : nullptr,
                       sc.outSize),
                  sc.expected);
        ExpectAlive(sc.expected != kOk);
    }
    client->Reset();
}

TEST_F(BadRequest, NullBuffersWithLengthsAreRefused)
{
    auto event = MakeEvent();
    for (const Contract& c : Contracts(event.get())) {
        SCOPED_TRACE(c.name);
        // Codes that take no input still claim 4 bytes here, so that each null pointer comes with
        // a length. A code with a larger input claims its right size.
        const DWORD size = std::max<DWORD>(c.rightIn, 4);
        client->Reset();
        EXPECT_NE(Send(c.gate, c.code, nullptr, size, nullptr, 0), 0u) << "null input";
        ExpectAlive(true);
        std::vector<unsigned char> in(c.valid);
        // The input is a valid one this time, which leaves the null output as the reason to
        // refuse, even for codes that return no data. No reset comes between the two requests, as
        // the first must have changed nothing.
        EXPECT_NE(Send(c.gate, c.code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()), nullptr,
                       std::max<DWORD>(c.leastOut, 4)),
                  0u)
            << "null output";
        // Catches a code that acts before its output is checked: Register must not have kept the
        // event, and Stop must not have been counted.
        ExpectAlive(true);
    }
}

TEST_F(BadRequest, CodesNeitherDeviceKnowsAreRefused)
{
    const uint32_t payload = 1;
    struct Unknown {
        bool gate;
        DWORD code;
    };
    const Unknown unknown[] = {
        {true, 0},
        {true, 0x226008},                                // function 0x802
        {true, IOCTL_GET_DISPATCH_COUNT | 3},            // METHOD_NEITHER
        {true, IOCTL_GET_DISPATCH_COUNT & ~(3u << 14)},  // any access
        {true, STANDIN_IOCTL_QUEUE},                     // the other device's
        {true, 0x12345678},
        {false, 0},
        {false, IOCTL_GET_DISPATCH_COUNT},  // the other device's
        {false, STANDIN_CTL(0x900)},
        {false, STANDIN_CTL(0x90D)},  // past the last one
        {false, STANDIN_IOCTL_GET_STATE | 3},
        {false, 0xFFFFFFFF},
    };
    for (const Unknown& u : unknown) {
        SCOPED_TRACE((u.gate ? "gate 0x" : "control 0x") + std::to_string(u.code));
        uint32_t out = 0;
        EXPECT_EQ(Send(u.gate, u.code, &payload, sizeof(payload), &out, sizeof(out)), kUnknown);
        EXPECT_EQ(Send(u.gate, u.code, nullptr, 0, nullptr, 0), kUnknown);
        ExpectAlive(true);
    }
}

}  // namespace
}  // namespace standin_test
