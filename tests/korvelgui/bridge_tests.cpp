// GreyListCallBack called on a worker thread, as the library calls it, with
// the main window on the test's thread.
#include "bridge_harness.h"

#include <gtest/gtest.h>

namespace {

using greylist_test::Batch;
using greylist_test::CellText;
using greylist_test::IsTicked;
using greylist_test::MainWindow;
using greylist_test::Process;
using greylist_test::RowCount;
using greylist_test::RunBridge;
using greylist_test::SecondsText;
using greylist_test::SendTimer;
using greylist_test::SetTick;

void PressOk(HWND dialog)
{
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(dialog, IDOK)));
}

// Each process gets its own PID and path, so rows can be told apart: n = 2 gives 100 with
// tool0.exe and 101 with tool1.exe.
std::vector<Process> Unticked(int n)
{
    std::vector<Process> processes;
    for (int i = 0; i < n; ++i)
        processes.push_back({static_cast<DWORD>(100 + i), L"C:\\apps\\tool" + std::to_wstring(i) + L".exe", false});
    return processes;
}

// The callback returns without a window and leaves the main window enabled;
// where it is handed entries (with a count of 0) it writes none of them.
// Null entries are never read: a read would end this program.
TEST(GreyListBridge, NullOrEmptyBatchShowsNoWindow)
{
    // A main window is present, so the lack of a prompt must come from the batch and not from a
    // missing owner.
    MainWindow main;
    Batch three({{1, L"a.exe", true}, {2, L"b.exe", false}, {3, L"c.exe", true}});
    struct Case {
        const char* name;
        _CHECK_LIST_ENTRY** entries;
        unsigned long count;
        const Batch* handed;  // the batch behind `entries`, if any
    };
    const Case cases[] = {
        {"null entries, no count", nullptr, 0, nullptr},
        {"null entries with a count", nullptr, 3, nullptr},
        {"entries with count 0", three.entries(), 0, &three},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set by drive, which RunBridge calls on this same thread, so a plain bool is enough.
        bool driven = false;
        const auto run = RunBridge(c.entries, c.count, [&](HWND) { driven = true; });
        EXPECT_TRUE(run.returned);
        EXPECT_FALSE(run.sawWindow);
        EXPECT_FALSE(driven);
        EXPECT_TRUE(::IsWindowEnabled(main.get()));
        if (c.handed) {
            EXPECT_EQ((std::vector<int>{1, 0, 1}), c.handed->DenyBytes()) << "nothing may be written";
        }
    }
}

TEST(GreyListBridge, RowsShowTheEntriesInOrder)
{
    MainWindow main;
    // The last PID is the largest a DWORD can hold; shown as a signed number it would read -1.
    const std::vector<Process> processes = {
        {4, L"C:\\windows\\system32\\smss.exe", false},
        {1234, L"Z:\\apps\\a b\\tool.exe", false},
        {4294967295u, L"C:\\Program Files\\Very long name\\app.exe", false},
    };
    Batch batch(processes);
    std::vector<std::vector<std::wstring>> cells;
    std::vector<bool> ticks;
    // Stays at -1 if drive did not run, which differs from a list with no rows. The cells and the
    // caption are copied out too, because the dialog is gone by the time the checks run.
    int rows = -1;
    std::wstring caption;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        rows = RowCount(dialog);
        for (int r = 0; r < rows; ++r) {
            cells.push_back({CellText(dialog, r, 0), CellText(dialog, r, 1), CellText(dialog, r, 2)});
            ticks.push_back(IsTicked(dialog, r));
        }
        wchar_t text[64] = {};
        ::GetWindowTextW(dialog, text, 64);
        caption = text;
        PressOk(dialog);
    });
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(L"Greylisted process", caption);
    ASSERT_EQ(3, rows);
    const std::vector<std::vector<std::wstring>> expected = {
        {L"", L"4", L"C:\\windows\\system32\\smss.exe"},
        {L"", L"1234", L"Z:\\apps\\a b\\tool.exe"},
        {L"", L"4294967295", L"C:\\Program Files\\Very long name\\app.exe"},
    };
    EXPECT_EQ(expected, cells);
    EXPECT_EQ((std::vector<bool>{false, false, false}), ticks);
    EXPECT_EQ((std::vector<int>{0, 0, 0}), batch.DenyBytes());
}

// The widths are form_tests.cpp's.
TEST(GreyListBridge, ListHasCheckBoxesGridAndItsThreeColumns)
{
    MainWindow main;
    Batch batch(Unticked(2));
    std::wstring headers[3];
    int formats[3] = {};
    DWORD extended = 0;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        HWND list = greylist_test::List(dialog);
        extended = static_cast<DWORD>(::SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0));
        for (int i = 0; i < 3; ++i) {
            wchar_t text[64] = {};
            LVCOLUMNW column{};
            column.mask = LVCF_TEXT | LVCF_FMT;
            column.pszText = text;
            column.cchTextMax = 64;
            ::SendMessageW(list, LVM_GETCOLUMNW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&column));
            headers[i] = text;
            formats[i] = column.fmt & LVCFMT_JUSTIFYMASK;
        }
        PressOk(dialog);
    });
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(L"Deny", headers[0]);
    EXPECT_EQ(L"PID", headers[1]);
    EXPECT_EQ(L"Image name", headers[2]);
    for (int format : formats)
        EXPECT_EQ(LVCFMT_LEFT, format);
    const DWORD wanted = LVS_EX_FULLROWSELECT | LVS_EX_CHECKBOXES | LVS_EX_GRIDLINES | LVS_EX_INFOTIP;
    EXPECT_EQ(wanted, extended & wanted);
}

TEST(GreyListBridge, IncomingDenyIsShownTickedAndComesBack)
{
    MainWindow main;
    // Ticked and clear rows are mixed, so neither a default for the whole list nor a reversed
    // order of writing back could be hidden by equal flags; the PIDs play no part in the checks.
    Batch batch({{10, L"a.exe", true}, {11, L"b.exe", false}, {12, L"c.exe", true}});
    std::vector<bool> ticks;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        for (int r = 0; r < RowCount(dialog); ++r)
            ticks.push_back(IsTicked(dialog, r));
        PressOk(dialog);
    });
    ASSERT_TRUE(run.returned);
    EXPECT_EQ((std::vector<bool>{true, false, true}), ticks);
    EXPECT_EQ((std::vector<int>{1, 0, 1}), batch.DenyBytes());
}

TEST(GreyListBridge, EveryWayOfClosingKeepsTheTicks)
{
    // The two keys are posted to the OK button, where the dialog's message loop turns them into
    // the OK and Cancel commands. The close box goes through WM_CLOSE, which a dialog by default
    // also turns into Cancel. None of these ways may drop the ticks.
    struct Case {
        const char* name;
        void (*close)(HWND dialog);
    };
    const Case cases[] = {
        {"OK button", [](HWND d) { PressOk(d); }},
        {"Enter key", [](HWND d) { ::PostMessageW(::GetDlgItem(d, IDOK), WM_KEYDOWN, VK_RETURN, 0); }},
        {"Esc key", [](HWND d) { ::PostMessageW(::GetDlgItem(d, IDOK), WM_KEYDOWN, VK_ESCAPE, 0); }},
        {"close box", [](HWND d) { ::PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0); }},
        {"Cancel command", [](HWND d) { ::PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); }},
    };
    MainWindow main;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new batch for each case, so the bytes written by one way of closing cannot pass for
        // the result of the next.
        Batch batch(Unticked(5));
        const auto run = RunBridge(batch, [&](HWND dialog) {
            SetTick(dialog, 1, true);
            SetTick(dialog, 3, true);
            c.close(dialog);
        });
        ASSERT_TRUE(run.returned);
        EXPECT_EQ((std::vector<int>{0, 1, 0, 1, 0}), batch.DenyBytes());
    }
}

TEST(GreyListBridge, UncheckAllThenOkAllowsEverything)
{
    MainWindow main;
    // The third entry starts clear and must stay so: a button that reversed the ticks would turn
    // it on.
    Batch batch({{1, L"a.exe", true}, {2, L"b.exe", true}, {3, L"c.exe", false}, {4, L"d.exe", true}});
    std::vector<bool> after;
    bool stillOpen = false;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        ::SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDC_UNCHECK_ALL, BN_CLICKED),
                       reinterpret_cast<LPARAM>(::GetDlgItem(dialog, IDC_UNCHECK_ALL)));
        // The command above was sent, so it has been handled by now and the window and rows show
        // its effect. The button must clear the ticks without closing the prompt.
        stillOpen = ::IsWindowVisible(dialog) != FALSE;
        for (int r = 0; r < RowCount(dialog); ++r)
            after.push_back(IsTicked(dialog, r));
        PressOk(dialog);
    });
    ASSERT_TRUE(run.returned);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ((std::vector<bool>{false, false, false, false}), after);
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0}), batch.DenyBytes());
}

TEST(GreyListBridge, CountdownFrom180ClosesOnTheTickAfterZero)
{
    MainWindow main;
    Batch batch(Unticked(2));
    std::vector<std::wstring> texts;
    bool openAtZero = false;
    // The system's own ticks are swallowed in this run, so the count is exact. One tick takes 180
    // to 179, the foreign id changes nothing, 179 more reach 0 with the window still open, and the
    // 181st tick closes it.
    const auto run = RunBridge(batch, [&](HWND dialog) {
        texts.push_back(SecondsText(dialog));
        SendTimer(dialog, CCallBackListForm::kCountdownTimerId);
        texts.push_back(SecondsText(dialog));
        // Another timer's id is no countdown step.
        SendTimer(dialog, CCallBackListForm::kCountdownTimerId + 1);
        texts.push_back(SecondsText(dialog));
        for (int i = 0; i < 179; ++i)
            SendTimer(dialog, CCallBackListForm::kCountdownTimerId);
        texts.push_back(SecondsText(dialog));
        openAtZero = ::IsWindowVisible(dialog) != FALSE;
        // Ticked while the counter stands at zero, so the expected {1, 0} shows that the closing
        // tick still reads the list, with no OK pressed.
        SetTick(dialog, 0, true);
        SendTimer(dialog, CCallBackListForm::kCountdownTimerId);
    });
    ASSERT_TRUE(run.returned);
    EXPECT_EQ((std::vector<std::wstring>{L"180", L"179", L"179", L"0"}), texts);
    EXPECT_TRUE(openAtZero);
    EXPECT_EQ((std::vector<int>{1, 0}), batch.DenyBytes());
}

TEST(GreyListBridge, SystemTimerTicksTheCountdownEverySecond)
{
    MainWindow main;
    Batch batch(Unticked(1));
    bool reached = false;
    const DWORD start = ::GetTickCount();
    DWORD elapsed = 0;
    const auto run = RunBridge(
        batch,
        [&](HWND dialog) {
            reached = greylist_test::PumpUntil([&] { return SecondsText(dialog) == L"179"; }, 4000);
            elapsed = ::GetTickCount() - start;
            PressOk(dialog);
        },
        greylist_test::RealTicks::Pass);
    ASSERT_TRUE(run.returned);
    EXPECT_TRUE(reached);
    EXPECT_GE(run.realTicks, 1);
    EXPECT_GE(elapsed, 900u) << "the first tick came too early for a 1000 ms period";
}

TEST(GreyListBridge, MainWindowOwnsTheDialogAndIsDisabledMeanwhile)
{
    MainWindow main;
    Batch batch(Unticked(1));
    HWND owner = nullptr;
    // Starts as TRUE, so the check fails if drive did not run, just as it does if the main window
    // stayed enabled.
    BOOL enabledDuring = TRUE;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        owner = ::GetWindow(dialog, GW_OWNER);
        enabledDuring = ::IsWindowEnabled(main.get());
        PressOk(dialog);
    });
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(main.get(), owner);
    EXPECT_FALSE(enabledDuring);
    EXPECT_TRUE(::IsWindowEnabled(main.get()));
}

TEST(GreyListBridge, WithoutAMainWindowNoDialogAndFlagsComeBackAsTheyWere)
{
    struct Case {
        const char* name;
        bool createAndClose;  // else there never was a main window
    };
    const Case cases[] = {{"no main window", false}, {"main window closed", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        afx_test::MainWindowScope none(nullptr);
        afx_test::TestWindow window(L"closing main window");
        test_support::AttachedWnd wnd;
        if (c.createAndClose) {
            ASSERT_TRUE(wnd.Attach(window.get()));
            AfxGetApp()->m_pMainWnd = &wnd;
            ::DestroyWindow(window.get());
            ASSERT_EQ(nullptr, AfxGetApp()->GetMainWnd());
        }
        Batch batch({{1, L"a.exe", true}, {2, L"b.exe", false}, {3, L"c.exe", false}});
        batch.SetDenyByte(2, 2);  // any non-zero byte denies
        bool driven = false;
        const auto run = RunBridge(batch, [&](HWND) { driven = true; });
        EXPECT_TRUE(run.returned);
        EXPECT_FALSE(run.sawWindow);
        EXPECT_FALSE(driven);
        EXPECT_EQ((std::vector<int>{1, 0, 1}), batch.DenyBytes());
    }
}

}  // namespace
