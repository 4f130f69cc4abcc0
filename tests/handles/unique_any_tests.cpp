// The one handle owner: what it closes, what it never closes, and where a
// handle goes when it is moved, reset or released.
#include <windows.h>

#include <gtest/gtest.h>

#include <utility>

#include "unique_any.h"

namespace {

bool IsOpen(HANDLE h)
{
    DWORD flags = 0;
    return ::GetHandleInformation(h, &flags) != FALSE;
}

HANDLE NewEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

// Counts the closes it is asked for, so that the sentinels can be seen to be skipped.
int g_closes = 0;
struct CountingPolicy {
    typedef HANDLE Type;
    static void Close(HANDLE) noexcept { ++g_closes; }
};
typedef handles::UniqueAny<CountingPolicy> Counted;

}  // namespace

TEST(UniqueAny, DestructorClosesTheHandle)
{
    HANDLE raw = NewEvent();
    {
        handles::UniqueKernelHandle owner(raw);
        EXPECT_TRUE(owner);
        EXPECT_TRUE(IsOpen(raw));
    }
    EXPECT_FALSE(IsOpen(raw));
}

struct SentinelCase {
    const char* name;
    HANDLE value;
};

class Sentinel : public ::testing::TestWithParam<SentinelCase> {};

TEST_P(Sentinel, IsEmptyAndNeverClosed)
{
    g_closes = 0;
    {
        Counted owner(GetParam().value);
        EXPECT_FALSE(owner);
        EXPECT_FALSE(owner.is_valid());
        owner.reset();
        owner.reset(GetParam().value);
    }
    EXPECT_EQ(0, g_closes);
}

INSTANTIATE_TEST_SUITE_P(Handles, Sentinel,
                         ::testing::Values(SentinelCase{"Null", nullptr},
                                           SentinelCase{"InvalidHandleValue", INVALID_HANDLE_VALUE}),
                         [](const ::testing::TestParamInfo<SentinelCase>& info) { return info.param.name; });

TEST(UniqueAny, FailedCreateFileIsEmpty)
{
    handles::UniqueKernelHandle file(::CreateFileW(L"C:\\no such folder\\no such file", GENERIC_READ, 0, nullptr,
                                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_EQ(INVALID_HANDLE_VALUE, file.get());
    EXPECT_FALSE(file);
}

TEST(UniqueAny, ResetClosesTheOldHandleAndKeepsTheNew)
{
    HANDLE first = NewEvent(), second = NewEvent();
    handles::UniqueKernelHandle owner(first);
    owner.reset(second);
    EXPECT_FALSE(IsOpen(first));
    EXPECT_TRUE(IsOpen(second));
    EXPECT_EQ(second, owner.get());
    owner.reset();
    EXPECT_FALSE(IsOpen(second));
    EXPECT_FALSE(owner);
}

TEST(UniqueAny, ReleaseGivesTheHandleUpOpen)
{
    HANDLE raw = NewEvent();
    {
        handles::UniqueKernelHandle owner(raw);
        EXPECT_EQ(raw, owner.release());
        EXPECT_FALSE(owner);
    }
    EXPECT_TRUE(IsOpen(raw));
    ::CloseHandle(raw);
}

TEST(UniqueAny, MoveTransfersTheHandle)
{
    HANDLE raw = NewEvent(), other = NewEvent();
    handles::UniqueKernelHandle a(raw);
    handles::UniqueKernelHandle b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(raw, b.get());

    handles::UniqueKernelHandle c(other);
    c = std::move(b);
    EXPECT_FALSE(IsOpen(other)) << "the assigned-to owner closed what it held";
    EXPECT_EQ(raw, c.get());
    EXPECT_TRUE(IsOpen(raw));
}

TEST(UniqueAny, PutClosesWhatWasHeldAndTakesTheOutParameter)
{
    HANDLE old = NewEvent();
    handles::UniqueKernelHandle owner(old);
    HANDLE* slot = owner.put();
    EXPECT_FALSE(IsOpen(old));
    EXPECT_FALSE(owner);
    HANDLE source = NewEvent();
    ASSERT_TRUE(
        ::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), slot, 0, FALSE, DUPLICATE_SAME_ACCESS));
    EXPECT_TRUE(owner);
    EXPECT_NE(source, owner.get());
    ::CloseHandle(source);
    EXPECT_TRUE(IsOpen(owner.get()));
}

TEST(UniqueAny, WindowIsDestroyedWithItsOwner)
{
    HWND hWnd = ::CreateWindowExW(0, L"Static", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, hWnd);
    { handles::UniqueWindow owner(hWnd); }
    EXPECT_FALSE(::IsWindow(hWnd));
}
