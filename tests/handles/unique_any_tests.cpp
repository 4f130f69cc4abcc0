// The one handle owner: what it closes, what it never closes, and where a
// handle goes when it is moved, reset or released; and the owners of a DC
// and of an object selected into one.
#include <windows.h>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "import_patch.h"
#include "unique_any.h"

namespace {

// GetHandleInformation fails for a value that is not an open handle, so this asks without touching
// the object. Windows may give a closed value out again, so the answer holds only until another
// handle is made.
bool IsOpen(HANDLE h)
{
    DWORD flags = 0;
    return ::GetHandleInformation(h, &flags) != FALSE;
}

HANDLE NewEvent()
{
    return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// Counts the closes it is asked for, so that the sentinels can be seen to be skipped.
int g_closes = 0;
// Close leaves the handle itself alone, so a test may hand the owner a value that was never
// opened.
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
    // The counter is shared by both cases, so it starts again at zero. An unwanted close could
    // come from reset(), from reset() with the sentinel or from the destructor at the brace; the
    // count is read after all three.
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
    // CreateFileW reports failure with INVALID_HANDLE_VALUE, not null. The owner hands that same
    // value back from get() and still tests false.
    EXPECT_EQ(INVALID_HANDLE_VALUE, file.get());
    EXPECT_FALSE(file);
}

TEST(UniqueAny, ResetClosesTheOldHandleAndKeepsTheNew)
{
    // Both events exist before the first is closed, so second cannot have been given the value of
    // first and mislead IsOpen(first).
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
        // After release() the destructor has nothing to close, so the test must close raw itself.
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

    // c gets a handle of its own so that the assignment has something to close, while the one from
    // b must arrive still open.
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
    // Checked before the next event is made, since that one could be given the value just closed.
    EXPECT_FALSE(IsOpen(old));
    EXPECT_FALSE(owner);
    HANDLE source = NewEvent();
    // The call writes the new handle into the owner through slot, which turns the owner valid with
    // no further step.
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
    {
        handles::UniqueWindow owner(hWnd);
    }
    EXPECT_FALSE(::IsWindow(hWnd));
}

namespace {

struct Release {
    HWND hWnd;
    HDC hdc;
};
std::vector<Release> g_releases;
typedef int(WINAPI* ReleaseDCFn)(HWND, HDC);
ReleaseDCFn g_realReleaseDC = nullptr;

// Goes on through the saved pointer: calling ReleaseDC by name here would use the patched import
// and come back to this function without end.
int WINAPI NoteReleaseDC(HWND hWnd, HDC hdc)
{
    g_releases.push_back({hWnd, hdc});
    return g_realReleaseDC(hWnd, hdc);
}

// This program's own calls to ReleaseDC, noted on their way through.
class ReleaseDCNotes {
public:
    ReleaseDCNotes()
        : m_patch(::GetModuleHandleW(nullptr), "user32.dll", "ReleaseDC", reinterpret_cast<const void*>(&NoteReleaseDC))
    {
        // NoteReleaseDC calls through this pointer, so it must be set before the test releases a
        // DC. The list is global and may still hold the notes of an earlier test.
        g_realReleaseDC = m_patch.Original<ReleaseDCFn>();
        g_releases.clear();
    }

private:
    test_support::ImportPatch m_patch;
};

// A DC from CreateCompatibleDC is given back with DeleteDC; ReleaseDC is for those from GetDC.
typedef handles::UniqueAny<handles::CloseWith<HDC, BOOL, ::DeleteDC>> MemoryDC;

}  // namespace

TEST(WindowDC, IsReleasedOnceToItsWindow)
{
    handles::UniqueWindow window(
        ::CreateWindowExW(0, L"Static", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(window);
    ReleaseDCNotes notes;
    HDC held = nullptr;
    {
        handles::WindowDC dc(window.get());
        ASSERT_TRUE(dc);
        held = dc.get();
        EXPECT_TRUE(g_releases.empty()) << "held until the owner goes";
    }
    ASSERT_EQ(1u, g_releases.size());
    EXPECT_EQ(window.get(), g_releases[0].hWnd);
    EXPECT_EQ(held, g_releases[0].hdc);
}

TEST(WindowDC, NoDCReleasesNothing)
{
    handles::UniqueWindow window(
        ::CreateWindowExW(0, L"Static", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(window);
    // The value of a destroyed window is needed here. Null would not do, because GetDC(nullptr)
    // returns the DC of the whole screen.
    const HWND gone = window.get();
    window.reset();
    ReleaseDCNotes notes;
    {
        handles::WindowDC dc(gone);
        EXPECT_FALSE(dc) << "GetDC of a destroyed window fails";
    }
    EXPECT_TRUE(g_releases.empty());
}

TEST(SelectedObject, PutsTheDisplacedObjectBackInReverseOrder)
{
    MemoryDC dc(::CreateCompatibleDC(nullptr));
    ASSERT_TRUE(dc);
    const HGDIOBJ original = ::GetCurrentObject(dc.get(), OBJ_FONT);
    const HGDIOBJ fixed = ::GetStockObject(ANSI_FIXED_FONT);
    const HGDIOBJ gui = ::GetStockObject(DEFAULT_GUI_FONT);
    // If the DC began with either font, a selection left in place could look like one that was
    // undone.
    ASSERT_NE(original, fixed);
    ASSERT_NE(original, gui);
    {
        handles::SelectedObject first(dc.get(), fixed);
        EXPECT_EQ(fixed, ::GetCurrentObject(dc.get(), OBJ_FONT));
        {
            // This owner displaces fixed, while the outer one displaced original. Ending in
            // reverse order, they take the font from gui to fixed and then to original.
            handles::SelectedObject second(dc.get(), gui);
            EXPECT_EQ(gui, ::GetCurrentObject(dc.get(), OBJ_FONT));
        }
        EXPECT_EQ(fixed, ::GetCurrentObject(dc.get(), OBJ_FONT));
    }
    EXPECT_EQ(original, ::GetCurrentObject(dc.get(), OBJ_FONT));
}

TEST(SelectedObject, NoObjectChangesNothing)
{
    MemoryDC dc(::CreateCompatibleDC(nullptr));
    ASSERT_TRUE(dc);
    const HGDIOBJ fixed = ::GetStockObject(ANSI_FIXED_FONT);
    handles::SelectedObject outer(dc.get(), fixed);
    {
        handles::SelectedObject none(dc.get(), nullptr);
    }
    EXPECT_EQ(fixed, ::GetCurrentObject(dc.get(), OBJ_FONT)) << "nothing selected, nothing put back";
    {
        handles::SelectedObject noDC(nullptr, ::GetStockObject(DEFAULT_GUI_FONT));
    }
    EXPECT_EQ(fixed, ::GetCurrentObject(dc.get(), OBJ_FONT));
}
