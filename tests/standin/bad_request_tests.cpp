// Every control code of both devices with every wrong size, with null
// buffers, and codes neither device knows: each gets a clear status, nothing
// changes, and the driver still answers afterwards.
#include "request.h"
#include "support.h"

#include <cstring>

namespace standin_test {
namespace {

constexpr DWORD kRecord = sizeof(_PROCESS_INFO);
constexpr DWORD kHuge = 1u << 20;
constexpr DWORD kUnknown = ERROR_INVALID_FUNCTION;  // STATUS_INVALID_DEVICE_REQUEST

// How the input must look: the gate takes at least `size` bytes and ignores
// the rest; the control device wants its structures exactly.
enum class In { AtLeast, None, Exact, Optional, Records };

struct Contract {
    const char* name;
    bool gate;
    DWORD code;
    In in;
    DWORD size;      // bytes, or the most records
    DWORD leastOut;
    std::vector<unsigned char> valid;  // an input the code accepts (or the first bytes of one)
};


// The expected answer: 0, or the Win32 error of the status the driver gives.
DWORD Expected(const Contract& c, DWORD inSize, DWORD outSize)
{
    bool fits = false;
    switch (c.in) {
    case In::AtLeast:
        fits = inSize >= c.size;
        break;
    case In::None:
        fits = inSize == 0;
        break;
    case In::Exact:
        fits = inSize == c.size;
        break;
    case In::Optional:
        fits = inSize == 0 || inSize == c.size;
        break;
    case In::Records:
        fits = inSize % kRecord == 0 && inSize / kRecord <= c.size;
        break;
    }
    if (!fits)
        return ERROR_INVALID_PARAMETER;
    if (outSize < c.leastOut)
        return ERROR_INSUFFICIENT_BUFFER;
    return 0;
}

// The size the input has when it is right, for "one short" and "one over".
DWORD RightSize(const Contract& c) { return c.in == In::Records ? kRecord : c.size; }

std::vector<Contract> Contracts(HANDLE event)
{
    const uint32_t handle = HandleValue(event);
    const STANDIN_REFUSE refuse{IOCTL_DISPATCH_DONE, 0};
    const STANDIN_SURPLUS surplus{0, 0, 0};
    const STANDIN_PEND pend{IOCTL_DISPATCH_DONE, 0, 0};
    const STANDIN_RELEASE release{0, 0};
    const uint32_t noWatch = 0;
    return {
        {"Register", true, IOCTL_REGISTER_EVENT, In::AtLeast, 4, 0, Bytes(handle)},
        {"Count", true, IOCTL_GET_DISPATCH_COUNT, In::AtLeast, 0, 4, {}},
        {"Fetch", true, IOCTL_GET_GRAY_LIST, In::AtLeast, 0, 0, {}},
        {"Done", true, IOCTL_DISPATCH_DONE, In::AtLeast, 0, 0, {}},
        {"Allow", true, IOCTL_ALLOW_PROCESS, In::AtLeast, 4, 0, Bytes(uint32_t{42})},
        {"Deny", true, IOCTL_DENY_PROCESS, In::AtLeast, 4, 0, Bytes(uint32_t{42})},
        {"Stop", true, IOCTL_STOP_MONITORING, In::AtLeast, 0, 0, {}},
        {"Queue", false, STANDIN_IOCTL_QUEUE, In::Records, STANDIN_QUEUE_CAPACITY, 0, {}},
        {"ReadLog", false, STANDIN_IOCTL_READ_LOG, In::None, 0, sizeof(STANDIN_LOG), {}},
        {"ClearLog", false, STANDIN_IOCTL_CLEAR_LOG, In::None, 0, 0, {}},
        {"Refuse", false, STANDIN_IOCTL_REFUSE, In::Exact, sizeof(STANDIN_REFUSE), 0, Bytes(refuse)},
        {"Surplus", false, STANDIN_IOCTL_SURPLUS, In::Exact, sizeof(STANDIN_SURPLUS), 0, Bytes(surplus)},
        {"GetState", false, STANDIN_IOCTL_GET_STATE, In::None, 0, sizeof(STANDIN_STATE), {}},
        {"Reset", false, STANDIN_IOCTL_RESET, In::None, 0, 0, {}},
        {"WatchIdle", false, STANDIN_IOCTL_WATCH_IDLE, In::Exact, 4, 0, Bytes(noWatch)},
        {"ArriveAfterIdle", false, STANDIN_IOCTL_ARRIVE_AFTER_IDLE, In::Records, STANDIN_LATE_CAPACITY, 0, {}},
        {"Pend", false, STANDIN_IOCTL_PEND, In::Exact, sizeof(STANDIN_PEND), 0, Bytes(pend)},
        {"Release", false, STANDIN_IOCTL_RELEASE, In::Optional, sizeof(STANDIN_RELEASE), 0, Bytes(release)},
    };
}

class BadRequest : public StandinTest {
protected:
    void SetUp() override
    {
        StandinTest::SetUp();
        gate = OpenDevice(KORVEL_DEVICE_PATH, FILE_ATTRIBUTE_NORMAL);
        control = OpenDevice(STANDIN_CTL_WIN32_NAME, FILE_ATTRIBUTE_NORMAL);
        ASSERT_TRUE(gate);
        ASSERT_TRUE(control);
    }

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
        uint32_t count = 7;
        ASSERT_EQ(Send(true, IOCTL_GET_DISPATCH_COUNT, nullptr, 0, &count, sizeof(count)), 0u);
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
    for (const Contract& c : Contracts(event.get())) {
        const DWORD right = RightSize(c);
        std::vector<DWORD> inSizes{0, 1, right + 1, kHuge};
        if (right > 1)
            inSizes.push_back(right - 1);
        std::vector<DWORD> outSizes{0, 1, c.leastOut + 1, kHuge};
        if (c.leastOut > 1)
            outSizes.push_back(c.leastOut - 1);

        auto send = [&](DWORD inSize, DWORD outSize) {
            SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(inSize) + " out " + std::to_string(outSize));
            client->Reset();
            std::vector<unsigned char> in(inSize, 0);
            std::memcpy(in.data(), c.valid.data(), std::min<size_t>(in.size(), c.valid.size()));
            std::vector<unsigned char> out(outSize, 0xEE);
            const DWORD expected = Expected(c, inSize, outSize);
            EXPECT_EQ(Send(c.gate, c.code, inSize ? in.data() : nullptr, inSize, outSize ? out.data() : nullptr,
                           outSize),
                      expected);
            ExpectAlive(expected != 0);
        };
        // Wrong inputs with no output, then wrong outputs after a right input.
        for (DWORD inSize : inSizes)
            send(inSize, 0);
        for (DWORD outSize : outSizes)
            send(c.in == In::Records || c.in == In::Optional || c.in == In::None ? 0 : right, outSize);
    }
    client->Reset();
}

TEST_F(BadRequest, NullBuffersWithLengthsAreRefused)
{
    auto event = MakeEvent();
    for (const Contract& c : Contracts(event.get())) {
        SCOPED_TRACE(c.name);
        const DWORD size = std::max<DWORD>(RightSize(c), 4);
        client->Reset();
        EXPECT_NE(Send(c.gate, c.code, nullptr, size, nullptr, 0), 0u) << "null input";
        ExpectAlive(true);
        std::vector<unsigned char> in(c.valid);
        EXPECT_NE(Send(c.gate, c.code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()), nullptr,
                       std::max<DWORD>(c.leastOut, 4)),
                  0u)
            << "null output";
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
        {true, 0x226008},                                     // function 0x802
        {true, IOCTL_GET_DISPATCH_COUNT | 3},                 // METHOD_NEITHER
        {true, IOCTL_GET_DISPATCH_COUNT & ~(3u << 14)},       // any access
        {true, STANDIN_IOCTL_QUEUE},                          // the other device's
        {true, 0x12345678},
        {false, 0},
        {false, IOCTL_GET_DISPATCH_COUNT},                    // the other device's
        {false, STANDIN_CTL(0x900)},
        {false, STANDIN_CTL(0x90C)},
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
