// The prompt as the operator meets it: when it takes answers, what it shows
// for paths and ids that could mislead, and how it keeps itself in view.
#include "bridge_harness.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using greylist_test::Arming;
using greylist_test::Batch;
using greylist_test::CellText;
using greylist_test::IsTicked;
using greylist_test::MainWindow;
using greylist_test::Process;
using greylist_test::RealTicks;
using greylist_test::RunBridge;
using greylist_test::SetTick;

bool IsOpen(HWND dialog) { return ::IsWindow(dialog) && ::IsWindowVisible(dialog); }

struct Answer {
    const char* name;
    void (*give)(HWND dialog);
};

// Each of the ways an operator answers, as the dialog receives them.
const Answer kAnswers[] = {
    {"OK clicked", [](HWND d) {
         ::PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(d, IDOK)));
     }},
    {"Enter", [](HWND d) { ::PostMessageW(::GetDlgItem(d, IDOK), WM_KEYDOWN, VK_RETURN, 0x001C0001); }},
    {"Space on OK", [](HWND d) {
         HWND ok = ::GetDlgItem(d, IDOK);
         ::PostMessageW(ok, WM_KEYDOWN, VK_SPACE, 0x00390001);
         ::PostMessageW(ok, WM_KEYUP, VK_SPACE, 0xC0390001);
     }},
    {"Esc", [](HWND d) { ::PostMessageW(::GetDlgItem(d, IDOK), WM_KEYDOWN, VK_ESCAPE, 0x00010001); }},
    {"close box", [](HWND d) { ::PostMessageW(d, WM_SYSCOMMAND, SC_CLOSE, 0); }},
};

TEST(GreyListPrompt, NoAnswerIsTakenDuringTheArmingTimeAndEachIsTakenAfterIt)
{
    MainWindow main;
    for (const Answer& answer : kAnswers) {
        SCOPED_TRACE(answer.name);
        Batch batch({{1, L"C:\\a.exe", false}, {2, L"C:\\b.exe", false}});
        bool openAfterEarly = false, openAtArming = false, armed = false;
        DWORD earlyAt = 0;
        const auto run = RunBridge(batch, [&](HWND dialog) {
            SetTick(dialog, 1, true);
            answer.give(dialog);  // at once, as keys typed while it opens
            greylist_test::PumpFor(300);
            earlyAt = ::GetTickCount();
            answer.give(dialog);
            greylist_test::PumpFor(300);
            openAfterEarly = IsOpen(dialog);
            // Nothing that came early may be taken late.
            armed = greylist_test::PumpUntil([] { return greylist_test::ArmingWatch::Armed(); }, 5000);
            greylist_test::PumpFor(100);
            openAtArming = IsOpen(dialog);
            answer.give(dialog);
        }, RealTicks::Swallow, Arming::DontWait);
        ASSERT_TRUE(run.returned);
        ASSERT_TRUE(armed);
        // By the prompt's own clock, which starts no earlier than this.
        EXPECT_LT(greylist_test::ArmingWatch::SinceShown(earlyAt), static_cast<long>(CCallBackListForm::kArmingMs))
            << "the second early answer came within the arming time";
        EXPECT_TRUE(openAfterEarly);
        EXPECT_TRUE(openAtArming);
        EXPECT_EQ((std::vector<int>{0, 1}), batch.DenyBytes()) << "answered once armed, with the ticks";
    }
}

// A loaded machine: the prompt is on the screen well before it handles its
// "shown" message, so its arming ends later than it appears to. Here the
// worker stalls as it takes that message from its queue.
DWORD g_stalledAt = 0;
bool g_visibleWhenStalled = false;
constexpr DWORD kStallMs = 700;

LRESULT CALLBACK StallOnShown(int code, WPARAM wParam, LPARAM lParam)
{
    const MSG* msg = reinterpret_cast<const MSG*>(lParam);
    if (code == HC_ACTION && wParam == PM_REMOVE && msg->message == CCallBackListForm::kShownMessage && !g_stalledAt) {
        g_stalledAt = ::GetTickCount();
        g_visibleWhenStalled = ::IsWindowVisible(msg->hwnd) != FALSE;
        ::Sleep(kStallMs);
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

// An answer given once the prompt is armed by its own clock is taken.
TEST(GreyListPrompt, AShownMessageHandledLateDelaysTheArmingNotTheAnswer)
{
    MainWindow main;
    Batch batch({{1, L"C:\\a.exe", true}, {2, L"C:\\b.exe", false}});
    const auto run = RunBridge(batch.entries(), batch.count(), [](HWND dialog) {
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    }, RealTicks::Swallow, 10000, Arming::Wait, {WH_GETMESSAGE, &StallOnShown});
    ASSERT_TRUE(run.returned);
    ASSERT_TRUE(g_visibleWhenStalled) << "the stall must come after the prompt is visible";
    EXPECT_LE(static_cast<long>(kStallMs), greylist_test::ArmingWatch::SinceShown(g_stalledAt) * -1)
        << "the shown message was taken late";
    EXPECT_EQ((std::vector<int>{1, 0}), batch.DenyBytes());
}

TEST(GreyListPrompt, FocusStartsOnOk)
{
    MainWindow main;
    Batch batch({{1, L"C:\\a.exe", false}});
    HWND focus = nullptr, ok = nullptr;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        GUITHREADINFO info{};
        info.cbSize = sizeof(info);
        ::GetGUIThreadInfo(::GetWindowThreadProcessId(dialog, nullptr), &info);
        focus = info.hwndFocus;
        ok = ::GetDlgItem(dialog, IDOK);
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(ok, focus);
}

TEST(GreyListPrompt, CountdownRunsDuringTheArmingTime)
{
    MainWindow main;
    Batch batch({{1, L"C:\\a.exe", true}});
    std::wstring text;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        for (int i = 0; i < 180; ++i)
            greylist_test::SendTimer(dialog, CCallBackListForm::kCountdownTimerId);
        text = greylist_test::SecondsText(dialog);
        greylist_test::SendTimer(dialog, CCallBackListForm::kCountdownTimerId);
    }, RealTicks::Swallow, Arming::DontWait);
    ASSERT_TRUE(run.returned) << "the tick after 0 closes it, armed or not";
    EXPECT_EQ(L"0", text);
    EXPECT_EQ((std::vector<int>{1}), batch.DenyBytes());
}

TEST(GreyListPrompt, AnswerMessageClosesAtOnceWithTheTicks)
{
    MainWindow main;
    Batch batch({{1, L"C:\\a.exe", false}, {2, L"C:\\b.exe", false}, {3, L"C:\\c.exe", true}});
    int posted = 0;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        SetTick(dialog, 0, true);
        posted = CCallBackListForm::AnswerPromptsOwnedBy(main.get());
    }, RealTicks::Swallow, Arming::DontWait);
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(1, posted);
    EXPECT_EQ((std::vector<int>{1, 0, 1}), batch.DenyBytes());
}

// The console closes while the batch is on its way to the screen: the main
// window is no longer the application's, so the prompt answers itself.
TEST(GreyListPrompt, PromptWhoseOwnerIsNoLongerTheMainWindowAnswersItself)
{
    MainWindow main;
    Batch batch({{1, L"C:\\a.exe", true}, {2, L"C:\\b.exe", false}});
    // Unpublished on the worker, the moment the prompt's window is made.
    struct Unpublish {
        static LRESULT CALLBACK OnCbt(int code, WPARAM wParam, LPARAM lParam)
        {
            if (code == HCBT_CREATEWND) {
                const CBT_CREATEWNDW* create = reinterpret_cast<CBT_CREATEWNDW*>(lParam);
                if (create->lpcs->lpszName && !IS_INTRESOURCE(create->lpcs->lpszName) &&
                    std::wstring(create->lpcs->lpszName) == greylist_test::kCaption)
                    AfxGetApp()->m_pMainWnd = nullptr;
            }
            return ::CallNextHookEx(nullptr, code, wParam, lParam);
        }
    };
    const auto run = RunBridge(batch.entries(), batch.count(), [](HWND) {}, RealTicks::Swallow, 10000, Arming::DontWait,
                               {WH_CBT, &Unpublish::OnCbt});
    AfxGetApp()->m_pMainWnd = &main.wnd();
    ASSERT_TRUE(run.returned);
    EXPECT_EQ((std::vector<int>{1, 0}), batch.DenyBytes());
}

TEST(GreyListPrompt, StaysOnTopWithATaskbarButtonOfItsOwn)
{
    MainWindow main;
    Batch batch({{1, L"C:\\a.exe", false}});
    LONG exStyle = 0;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        exStyle = ::GetWindowLongW(dialog, GWL_EXSTYLE);
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    ASSERT_TRUE(run.returned);
    EXPECT_TRUE(exStyle & WS_EX_TOPMOST);
    EXPECT_TRUE(exStyle & WS_EX_APPWINDOW);
}

TEST(GreyListPrompt, MinimisingTheConsoleLeavesThePromptInView)
{
    MainWindow main;
    ::ShowWindow(main.get(), SW_SHOWNORMAL);
    Batch batch({{1, L"C:\\a.exe", false}});
    bool visibleAfterOwnerMinimised = false, restoredAfterOwnMinimise = false;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        ::ShowWindow(main.get(), SW_MINIMIZE);
        // What the system sends the owned windows of a window being minimised.
        ::SendMessageW(dialog, WM_SHOWWINDOW, FALSE, SW_PARENTCLOSING);
        greylist_test::PumpFor(200);
        visibleAfterOwnerMinimised = IsOpen(dialog) && !::IsIconic(dialog);
        ::PostMessageW(dialog, WM_SYSCOMMAND, SC_MINIMIZE, 0);
        restoredAfterOwnMinimise = greylist_test::PumpUntil([&] { return IsOpen(dialog) && !::IsIconic(dialog); }, 3000);
        greylist_test::PumpFor(200);
        restoredAfterOwnMinimise = restoredAfterOwnMinimise && !::IsIconic(dialog);
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    ::ShowWindow(main.get(), SW_RESTORE);
    ASSERT_TRUE(run.returned);
    EXPECT_TRUE(visibleAfterOwnerMinimised);
    EXPECT_TRUE(restoredAfterOwnMinimise);
}

// ---- what a row shows ----

// The text of this thread's tooltip that is shown, or "" (the pointer rests
// on row `row`'s name until it shows `expect`, or 4 s have passed).
std::wstring TipOverRow(HWND dialog, int row, const std::wstring& expect);

int StringWidth(HWND dialog, const std::wstring& text)
{
    return static_cast<int>(::SendMessageW(greylist_test::List(dialog), LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(text.c_str())));
}

int ColumnWidth(HWND dialog, int column)
{
    return static_cast<int>(::SendMessageW(greylist_test::List(dialog), LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0));
}

std::wstring LongPath()
{
    // 259 characters, the most a record holds; the name comes last.
    std::wstring path = L"C:\\Program Files\\";
    while (path.size() < 259 - 20)
        path += L"deeply\\nested\\";
    path.resize(259 - 20, L'x');
    path += L"\\payload_tool_v2.exe";
    return path;
}

struct TipSearch {
    DWORD thread;
    std::wstring text;
};

BOOL CALLBACK FindShownTip(HWND hwnd, LPARAM param)
{
    TipSearch* search = reinterpret_cast<TipSearch*>(param);
    wchar_t cls[64] = {};
    ::GetClassNameW(hwnd, cls, 64);
    if (::GetWindowThreadProcessId(hwnd, nullptr) == search->thread && ::IsWindowVisible(hwnd) &&
        std::wstring(cls) == TOOLTIPS_CLASSW) {
        wchar_t text[1024] = {};
        TTTOOLINFOW tool{};
        tool.cbSize = sizeof(tool);
        tool.lpszText = text;
        ::SendMessageW(hwnd, TTM_GETCURRENTTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        if (!text[0])
            ::GetWindowTextW(hwnd, text, 1024);
        search->text = text;
        return FALSE;
    }
    return TRUE;
}

std::wstring TipOverRow(HWND dialog, int row, const std::wstring& expect)
{
    HWND list = greylist_test::List(dialog);
    RECT cell{};
    cell.top = 2;  // the name's column
    cell.left = LVIR_LABEL;
    ::SendMessageW(list, LVM_GETSUBITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&cell));
    POINT at{cell.left + 20, (cell.top + cell.bottom) / 2};
    ::ClientToScreen(list, &at);
    ::SetCursorPos(at.x - 3, at.y);
    greylist_test::PumpFor(50);
    ::SetCursorPos(at.x, at.y);
    TipSearch search{::GetWindowThreadProcessId(dialog, nullptr), L""};
    greylist_test::PumpUntil([&] {
        search.text.clear();
        ::EnumWindows(&FindShownTip, reinterpret_cast<LPARAM>(&search));
        return search.text == expect;
    }, 4000);
    return search.text;
}


struct Shown {
    const char* name;
    DWORD pid;
    std::wstring path;
    std::wstring visible;   // the whole path as shown: marks for hidden characters
    bool whole;             // shown whole, else elided before its file name
};

TEST(GreyListPrompt, RowsNameTheirProcessPlainly)
{
    const std::wstring longPath = LongPath();
    ASSERT_EQ(259u, longPath.size());
    const Shown rows[] = {
        {"right-to-left override", 1234567, L"C:\\Users\\op\\Downloads\\invoice_2024\u202Eexe.pdf",
         L"C:\\Users\\op\\Downloads\\invoice_2024<U+202E>exe.pdf", false},
        {"zero width and isolate", 98765432, L"C:\\x\u200B\u2066.exe", L"C:\\x<U+200B><U+2066>.exe", true},
        {"marks, BOM and a tag", 10000000, L"C:\\y\u200F\uFEFF\U000E0041.exe", L"C:\\y<U+200F><U+FEFF><U+E0041>.exe", true},
        {"259 characters", 4294967295u, longPath, longPath, false},
        {"short and plain", 4, L"C:\\windows\\notepad.exe", L"C:\\windows\\notepad.exe", true},
    };
    std::vector<Process> processes;
    for (const Shown& row : rows)
        processes.push_back({row.pid, row.path, false});
    MainWindow main;
    Batch batch(processes);
    std::vector<std::wstring> cells, pids, tips;
    std::vector<int> pidRoom, cellRoom;
    int widths[3] = {};
    int clientWidth = 0;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        RECT client{};
        ::GetClientRect(greylist_test::List(dialog), &client);
        clientWidth = client.right;
        for (int c = 0; c < 3; ++c)
            widths[c] = ColumnWidth(dialog, c);
        for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
            pids.push_back(CellText(dialog, r, 1));
            cells.push_back(CellText(dialog, r, 2));
            tips.push_back(TipOverRow(dialog, r, rows[r].visible));
            pidRoom.push_back(widths[1] - StringWidth(dialog, pids.back()));
            cellRoom.push_back(widths[2] - StringWidth(dialog, cells.back()));
        }
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    ASSERT_TRUE(run.returned);
    const int unit = clientWidth / 10;
    EXPECT_EQ(unit, widths[0]) << "Deny keeps its width";
    EXPECT_EQ(5 * unit, widths[2]) << "Image name keeps its width";
    EXPECT_GE(widths[1], unit);
    for (size_t r = 0; r < std::size(rows); ++r) {
        SCOPED_TRACE(rows[r].name);
        const std::wstring& cell = cells[r];
        EXPECT_EQ(std::to_wstring(rows[r].pid), pids[r]);
        // The list view leaves some 12 pixels around a cell's text.
        EXPECT_GE(pidRoom[r], 12) << "the PID fits its column, so it is never cut";
        EXPECT_GE(cellRoom[r], 12) << "the name fits its column, so the list cuts nothing off its end";
        EXPECT_EQ(rows[r].visible, tips[r]) << "the whole path in the tip";
        for (wchar_t c : cell + tips[r])
            EXPECT_FALSE(c == 0x202E || c == 0x200B || c == 0x2066 || c == 0x200F || c == 0xFEFF || (c >= 0xD800 && c <= 0xDFFF))
                << "shown, not obeyed";
        if (rows[r].whole) {
            EXPECT_EQ(rows[r].visible, cell);
            continue;
        }
        // Its start, an ellipsis in the middle, its whole file name.
        const size_t cut = cell.find(L'\u2026');
        ASSERT_NE(std::wstring::npos, cut) << "elided";
        const std::wstring name = rows[r].visible.substr(rows[r].visible.rfind(L'\\'));
        EXPECT_EQ(rows[r].visible.substr(0, cut), cell.substr(0, cut));
        EXPECT_EQ(name, cell.substr(cut + 1));
    }
    // What goes back is the records' own flags; the shown text is not sent anywhere.
    EXPECT_EQ((std::vector<int>{0, 0, 0, 0, 0}), batch.DenyBytes());
}

// Resting the pointer on a row shows its whole path, and moving it to
// another row shows that row's.
TEST(GreyListPrompt, ThePointerOnARowShowsItsWholePath)
{
    const std::wstring path = L"C:\\Users\\op\\Downloads\\a rather long folder name\\another one\\invoice_2024\u202Eexe.pdf";
    MainWindow main;
    Batch batch({{1234567, path, false}, {7, L"C:\\b.exe", false}});
    std::wstring first, second, again;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        const std::wstring shown = L"C:\\Users\\op\\Downloads\\a rather long folder name\\another one\\invoice_2024<U+202E>exe.pdf";
        first = TipOverRow(dialog, 0, shown);
        second = TipOverRow(dialog, 1, L"C:\\b.exe");
        again = TipOverRow(dialog, 0, shown);
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(L"C:\\Users\\op\\Downloads\\a rather long folder name\\another one\\invoice_2024<U+202E>exe.pdf", first);
    EXPECT_EQ(L"C:\\b.exe", second);
    EXPECT_EQ(first, again);
}

}  // namespace
