// The prompt as the operator meets it: when it takes answers, what it shows
// for paths and ids that could mislead, and how it keeps itself in view.
#include "bridge_harness.h"

#include "import_patch.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

bool IsOpen(HWND dialog)
{
    return ::IsWindow(dialog) && ::IsWindowVisible(dialog);
}

struct Answer {
    const char* name;
    void (*give)(HWND dialog);
};

// Each of the ways an operator answers, as the dialog receives them.
const Answer kAnswers[] = {
    {"OK clicked",
     [](HWND d) {
         ::PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(::GetDlgItem(d, IDOK)));
     }},
    {"Enter", [](HWND d) { ::PostMessageW(::GetDlgItem(d, IDOK), WM_KEYDOWN, VK_RETURN, 0x001C0001); }},
    {"Space on OK",
     [](HWND d) {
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
        const auto run = RunBridge(
            batch,
            [&](HWND dialog) {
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
            },
            RealTicks::Swallow, Arming::DontWait);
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
    const auto run = RunBridge(batch.entries(), batch.count(),
                               [](HWND dialog) { ::PostMessageW(dialog, WM_COMMAND, IDOK, 0); }, RealTicks::Swallow,
                               10000, Arming::Wait, {WH_GETMESSAGE, &StallOnShown});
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
    const auto run = RunBridge(
        batch,
        [&](HWND dialog) {
            for (int i = 0; i < 180; ++i)
                greylist_test::SendTimer(dialog, CCallBackListForm::kCountdownTimerId);
            text = greylist_test::SecondsText(dialog);
            greylist_test::SendTimer(dialog, CCallBackListForm::kCountdownTimerId);
        },
        RealTicks::Swallow, Arming::DontWait);
    ASSERT_TRUE(run.returned) << "the tick after 0 closes it, armed or not";
    EXPECT_EQ(L"0", text);
    EXPECT_EQ((std::vector<int>{1}), batch.DenyBytes());
}

TEST(GreyListPrompt, AnswerMessageClosesAtOnceWithTheTicks)
{
    MainWindow main;
    Batch batch({{1, L"C:\\a.exe", false}, {2, L"C:\\b.exe", false}, {3, L"C:\\c.exe", true}});
    int posted = 0;
    const auto run = RunBridge(
        batch,
        [&](HWND dialog) {
            SetTick(dialog, 0, true);
            posted = CCallBackListForm::AnswerPromptsOwnedBy(main.get());
        },
        RealTicks::Swallow, Arming::DontWait);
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
    bool visibleAfterOwnerMinimised = false;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        ::ShowWindow(main.get(), SW_MINIMIZE);
        // What the system sends the owned windows of a window being minimised.
        ::SendMessageW(dialog, WM_SHOWWINDOW, FALSE, SW_PARENTCLOSING);
        greylist_test::PumpFor(200);
        visibleAfterOwnerMinimised = IsOpen(dialog) && !::IsIconic(dialog);
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    ::ShowWindow(main.get(), SW_RESTORE);
    ASSERT_TRUE(run.returned);
    EXPECT_TRUE(visibleAfterOwnerMinimised);
}

// Restoring the minimised console must not take the activation from the
// prompt: the keys the operator types next are the prompt's.
TEST(GreyListPrompt, RestoringTheMinimisedConsoleLeavesThePromptActive)
{
    MainWindow main;
    ::ShowWindow(main.get(), SW_SHOWNORMAL);
    ::ShowWindow(main.get(), SW_MINIMIZE);
    ASSERT_TRUE(::IsIconic(main.get()));
    Batch batch({{1, L"C:\\a.exe", false}});
    bool restored = false;
    HWND foreground = nullptr, dialogSeen = nullptr;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        dialogSeen = dialog;
        restored = greylist_test::PumpUntil([&] { return !::IsIconic(main.get()) && ::IsWindowVisible(main.get()); },
                                            3000);
        // The restore is handled on this thread, its activation after it.
        greylist_test::PumpFor(300);
        foreground = ::GetForegroundWindow();
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    ASSERT_TRUE(run.returned);
    EXPECT_TRUE(restored) << "the console stayed minimised";
    EXPECT_EQ(dialogSeen, foreground) << "the console took the activation from the prompt";
}

// ---- what a row shows ----

// What the list asks of its parent for the tip under the pointer, as it
// asks it (Wine's list view shows no info tips, so the test asks instead).
std::wstring InfoTip(HWND dialog, int row, int bufferSize = INFOTIPSIZE, bool* untouched = nullptr)
{
    std::wstring buffer(static_cast<size_t>(bufferSize) + 1, L'#');
    buffer[0] = L'\0';
    NMLVGETINFOTIPW tip{};
    tip.hdr.hwndFrom = greylist_test::List(dialog);
    tip.hdr.idFrom = IDC_PROCESS_LIST;
    tip.hdr.code = LVN_GETINFOTIPW;
    tip.pszText = &buffer[0];
    tip.cchTextMax = bufferSize;
    tip.iItem = row;
    ::SendMessageW(dialog, WM_NOTIFY, IDC_PROCESS_LIST, reinterpret_cast<LPARAM>(&tip));
    if (untouched)
        *untouched = buffer[0] == L'\0';
    EXPECT_EQ(L'#', buffer[static_cast<size_t>(bufferSize)]) << "written past the list's buffer";
    return std::wstring(buffer.c_str());
}

int StringWidth(HWND dialog, const std::wstring& text)
{
    return static_cast<int>(
        ::SendMessageW(greylist_test::List(dialog), LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(text.c_str())));
}

int ColumnWidth(HWND dialog, int column)
{
    return static_cast<int>(
        ::SendMessageW(greylist_test::List(dialog), LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0));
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

// The text of the prompt's tip that is shown, once it reads `expect` or 3 s
// have passed; "" when none is shown.
std::wstring ShownTip(HWND dialog, const std::wstring& expect)
{
    TipSearch search{::GetWindowThreadProcessId(dialog, nullptr), L""};
    greylist_test::PumpUntil(
        [&] {
            search.text.clear();
            ::EnumWindows(&FindShownTip, reinterpret_cast<LPARAM>(&search));
            return search.text == expect;
        },
        3000);
    return search.text;
}

struct Shown {
    const char* name;
    DWORD pid;
    std::wstring path;
    std::wstring visible;  // the whole path as shown: marks for hidden characters
    bool whole;            // shown whole, else elided before its file name
};

TEST(GreyListPrompt, RowsNameTheirProcessPlainly)
{
    const std::wstring longPath = LongPath();
    ASSERT_EQ(259u, longPath.size());
    const Shown rows[] = {
        {"right-to-left override", 1234567, L"C:\\Users\\op\\Downloads\\invoice_2024\u202Eexe.pdf",
         L"C:\\Users\\op\\Downloads\\invoice_2024<U+202E>exe.pdf", false},
        {"zero width and isolate", 98765432, L"C:\\x\u200B\u2066.exe", L"C:\\x<U+200B><U+2066>.exe", true},
        {"marks, BOM and a tag", 10000000, L"C:\\y\u200F\uFEFF\U000E0041.exe", L"C:\\y<U+200F><U+FEFF><U+E0041>.exe",
         true},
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
            tips.push_back(InfoTip(dialog, r));
            pidRoom.push_back(widths[1] - StringWidth(dialog, pids.back()));
            cellRoom.push_back(widths[2] - StringWidth(dialog, cells.back()));
        }
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    ASSERT_TRUE(run.returned);
    EXPECT_GE(widths[1], clientWidth / 10) << "the PID column only grows";
    for (size_t r = 0; r < std::size(rows); ++r) {
        SCOPED_TRACE(rows[r].name);
        const std::wstring& cell = cells[r];
        EXPECT_EQ(std::to_wstring(rows[r].pid), pids[r]);
        // The list view leaves some 12 pixels around a cell's text.
        EXPECT_GE(pidRoom[r], 12) << "the PID fits its column, so it is never cut";
        EXPECT_GE(cellRoom[r], 12) << "the name fits its column, so the list cuts nothing off its end";
        EXPECT_EQ(rows[r].visible, tips[r]) << "the whole path in the tip";
        for (wchar_t c : cell + tips[r])
            EXPECT_FALSE(c == 0x202E || c == 0x200B || c == 0x2066 || c == 0x200F || c == 0xFEFF ||
                         (c >= 0xD800 && c <= 0xDFFF))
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

// The list's info tip: the row's whole path, within the list's buffer
// however many marks it takes, and nothing for a row the list does not have.
TEST(GreyListPrompt, TheListsInfoTipGivesARowsWholePath)
{
    std::wstring hidden = L"C:\\";
    while (hidden.size() < 259)
        hidden += L'\u202E';
    MainWindow main;
    Batch batch({{1234567, L"C:\\Users\\op\\invoice_2024\u202Eexe.pdf", false}, {7, hidden, false}});
    struct Case {
        const char* name;
        int row;
        int buffer;
        std::wstring expected;  // empty: a cut text, checked below
        bool written;
    };
    const Case cases[] = {
        {"marks shown", 0, INFOTIPSIZE, L"C:\\Users\\op\\invoice_2024<U+202E>exe.pdf", true},
        {"too many marks for the buffer", 1, INFOTIPSIZE, L"", true},
        {"a small buffer", 0, 16, L"C:\\Users\\op\\in\u2026", true},
        {"no such row", 2, INFOTIPSIZE, L"", false},
        {"no row", -1, INFOTIPSIZE, L"", false},
    };
    std::vector<std::wstring> tips;
    std::vector<bool> untouched;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        for (const Case& c : cases) {
            bool same = false;
            tips.push_back(InfoTip(dialog, c.row, c.buffer, &same));
            untouched.push_back(same);
        }
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    ASSERT_TRUE(run.returned);
    ASSERT_EQ(std::size(cases), tips.size());
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(!cases[i].written, untouched[i]);
        if (!cases[i].expected.empty() || !cases[i].written) {
            EXPECT_EQ(cases[i].expected, tips[i]);
        }
    }
    // 256 marks do not fit 1023 characters: whole marks, then an ellipsis.
    const std::wstring& cut = tips[1];
    ASSERT_LE(cut.size(), static_cast<size_t>(INFOTIPSIZE - 1));
    ASSERT_GE(cut.size(), 2u);
    EXPECT_EQ(L'\u2026', cut.back());
    EXPECT_EQ(0u, (cut.size() - 1 - 3) % 8) << "only whole marks: " << std::string(cut.begin(), cut.end());
    EXPECT_EQ(0u, cut.find(L"C:\\<U+202E>"));
}

void Mouse(DWORD flags, POINT at)
{
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dx = static_cast<LONG>(at.x * 65535 / (::GetSystemMetrics(SM_CXSCREEN) - 1));
    input.mi.dy = static_cast<LONG>(at.y * 65535 / (::GetSystemMetrics(SM_CYSCREEN) - 1));
    input.mi.dwFlags = flags | MOUSEEVENTF_ABSOLUTE;
    ::SendInput(1, &input, sizeof(input));
    greylist_test::PumpFor(30);
}

// A keyboard user reaches a row's whole path too: the tip follows the
// focused row while the list has the focus, and goes when it loses it.
TEST(GreyListPrompt, TheFocusedRowShowsItsWholePath)
{
    MainWindow main;
    Batch batch({{11, L"C:\\Users\\op\\a\u200Bb.exe", false}, {12, L"C:\\b.exe", false}});
    std::wstring first, second, clicked, again, away;
    int clickedRow = -1;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        HWND list = greylist_test::List(dialog);
        // Tab from OK to the list, then Down to the first row and the next.
        ::PostMessageW(::GetDlgItem(dialog, IDOK), WM_KEYDOWN, VK_TAB, 0x000F0001);
        greylist_test::PumpFor(200);
        ::PostMessageW(list, WM_KEYDOWN, VK_DOWN, 0x01500001);
        first = ShownTip(dialog, L"C:\\Users\\op\\a<U+200B>b.exe");
        ::PostMessageW(list, WM_KEYDOWN, VK_DOWN, 0x01500001);
        second = ShownTip(dialog, L"C:\\b.exe");
        // A click on the other row: the pointer's tip is the list's own.
        RECT cell{};
        cell.top = 2;
        cell.left = LVIR_LABEL;
        ::SendMessageW(list, LVM_GETSUBITEMRECT, 0, reinterpret_cast<LPARAM>(&cell));
        POINT at{cell.left + 10, (cell.top + cell.bottom) / 2};
        ::ClientToScreen(list, &at);
        Mouse(MOUSEEVENTF_MOVE, at);
        Mouse(MOUSEEVENTF_LEFTDOWN, at);
        Mouse(MOUSEEVENTF_LEFTUP, at);
        clicked = ShownTip(dialog, L"");
        clickedRow = static_cast<int>(
            ::SendMessageW(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), MAKELPARAM(LVNI_FOCUSED, 0)));
        ::PostMessageW(list, WM_KEYDOWN, VK_DOWN, 0x01500001);
        again = ShownTip(dialog, L"C:\\b.exe");
        ::PostMessageW(list, WM_KEYDOWN, VK_TAB, 0x000F0001);
        away = ShownTip(dialog, L"");
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(L"C:\\Users\\op\\a<U+200B>b.exe", first);
    EXPECT_EQ(L"C:\\b.exe", second);
    EXPECT_EQ(0, clickedRow) << "the click did not reach the row";
    EXPECT_EQ(L"", clicked) << "the keyboard's tip stays after a click elsewhere";
    EXPECT_EQ(L"C:\\b.exe", again);
    EXPECT_EQ(L"", away) << "the tip stays after the focus has left the list";
}

// Tabbing into the list shows the focused row's whole path at once, before
// any key is pressed in the list.
TEST(GreyListPrompt, TheListTakingTheFocusShowsItsFocusedRowsPath)
{
    MainWindow main;
    Batch batch({{11, L"C:\\a.exe", false}, {12, L"C:\\Users\\op\\b\u200Bc.exe", false}});
    std::wstring before, entered;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        // The second row focused while OK has the focus: no tip yet.
        LVITEMW item{};
        item.stateMask = LVIS_FOCUSED;
        item.state = LVIS_FOCUSED;
        ::SendMessageW(greylist_test::List(dialog), LVM_SETITEMSTATE, 1, reinterpret_cast<LPARAM>(&item));
        before = ShownTip(dialog, L"");
        ::PostMessageW(::GetDlgItem(dialog, IDOK), WM_KEYDOWN, VK_TAB, 0x000F0001);
        entered = ShownTip(dialog, L"C:\\Users\\op\\b<U+200B>c.exe");
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    ASSERT_TRUE(run.returned);
    EXPECT_EQ(L"", before) << "a tip while the list did not have the focus";
    EXPECT_EQ(L"C:\\Users\\op\\b<U+200B>c.exe", entered);
}

// The operator drags the divider after the name column by `by` pixels.
void DragNameDivider(HWND dialog, int by)
{
    HWND header = reinterpret_cast<HWND>(::SendMessageW(greylist_test::List(dialog), LVM_GETHEADER, 0, 0));
    RECT item{};
    ::SendMessageW(header, HDM_GETITEMRECT, 2, reinterpret_cast<LPARAM>(&item));
    POINT at{item.right - 1, (item.top + item.bottom) / 2};
    ::ClientToScreen(header, &at);
    Mouse(MOUSEEVENTF_MOVE, at);
    Mouse(MOUSEEVENTF_LEFTDOWN, at);
    for (int step = 1; step <= 5; ++step)
        Mouse(MOUSEEVENTF_MOVE, {at.x + by * step / 5, at.y});
    Mouse(MOUSEEVENTF_LEFTUP, {at.x + by, at.y});
}

// A name elided for its column is fitted again when the operator widens
// the column, and again when it is narrowed.
TEST(GreyListPrompt, NamesAreFittedAgainWhenTheirColumnsWidthChanges)
{
    // Elided in its first width, and whole in one that the list still shows.
    const std::wstring path = L"C:\\Program Files\\Vendor\\Suite\\some folder\\tool.exe";
    MainWindow main;
    Batch batch({{5, path, false}, {6, L"C:\\short.exe", false}});
    std::wstring before, wide, narrow, shortName;
    int widened = 0, narrowRoom = 0;
    const auto run = RunBridge(batch, [&](HWND dialog) {
        before = CellText(dialog, 0, 2);
        const int start = ColumnWidth(dialog, 2);
        RECT client{};
        ::GetClientRect(greylist_test::List(dialog), &client);
        const int target = StringWidth(dialog, path) + 40;
        ASSERT_LT(ColumnWidth(dialog, 0) + ColumnWidth(dialog, 1) + target, client.right)
            << "the divider would leave the list";
        DragNameDivider(dialog, target - start);
        greylist_test::PumpUntil([&] { return CellText(dialog, 0, 2) == path; }, 2000);
        widened = ColumnWidth(dialog, 2) - start;
        wide = CellText(dialog, 0, 2);
        DragNameDivider(dialog, 120 - ColumnWidth(dialog, 2));
        greylist_test::PumpUntil([&] { return CellText(dialog, 0, 2).size() < before.size(); }, 2000);
        narrow = CellText(dialog, 0, 2);
        narrowRoom = ColumnWidth(dialog, 2) - StringWidth(dialog, narrow);
        shortName = CellText(dialog, 1, 2);
        ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    ASSERT_TRUE(run.returned);
    ASSERT_GT(widened, 0) << "the drag did not widen the column";
    EXPECT_NE(path, before) << "elided at first";
    EXPECT_EQ(path, wide) << "whole once its column holds it";
    EXPECT_NE(std::wstring::npos, narrow.find(L'\u2026'));
    EXPECT_GE(narrowRoom, 12) << "fits the narrower column";
    EXPECT_EQ(L"C:\\short.exe", shortName);
}

// A process that did not get the last input may not take the foreground
// (SetForegroundWindow fails there): the prompt and the console flash until
// the prompt has the foreground, and only then stop.
HWND g_foreground = nullptr;
BOOL WINAPI RefusedSetForegroundWindow(HWND)
{
    return FALSE;
}
HWND WINAPI FakeGetForegroundWindow()
{
    return g_foreground;
}
struct FlashCall {
    HWND hwnd;
    DWORD flags;
};
// Written on the prompt's thread, read on the test's.
std::mutex g_flashLock;
std::vector<FlashCall> g_flashes;
decltype(&::FlashWindowEx) g_realFlash = nullptr;
BOOL WINAPI RecordFlash(PFLASHWINFO info)
{
    {
        std::lock_guard<std::mutex> lock(g_flashLock);
        g_flashes.push_back({info->hwnd, info->dwFlags});
    }
    return g_realFlash(info);
}
std::vector<FlashCall> Flashes()
{
    std::lock_guard<std::mutex> lock(g_flashLock);
    return g_flashes;
}

TEST(GreyListPrompt, FlashesWithTheConsoleUntilItHasTheForeground)
{
    MainWindow main;
    struct Case {
        const char* name;
        bool refused;
    };
    const Case cases[] = {{"foreground refused", true}, {"foreground granted", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HMODULE self = ::GetModuleHandleW(nullptr);
        test_support::ImportPatch flash(self, "user32.dll", "FlashWindowEx",
                                        reinterpret_cast<const void*>(&RecordFlash));
        g_realFlash = flash.Original<decltype(&::FlashWindowEx)>();
        std::unique_ptr<test_support::ImportPatch> setForeground, getForeground;
        g_foreground = main.get();  // another program's window, as far as the prompt can tell
        if (c.refused) {
            setForeground = std::make_unique<test_support::ImportPatch>(self, "user32.dll", "SetForegroundWindow",
                                                                        reinterpret_cast<const void*>(
                                                                            &RefusedSetForegroundWindow));
            getForeground = std::make_unique<test_support::ImportPatch>(self, "user32.dll", "GetForegroundWindow",
                                                                        reinterpret_cast<const void*>(
                                                                            &FakeGetForegroundWindow));
        }
        {
            std::lock_guard<std::mutex> lock(g_flashLock);
            g_flashes.clear();
        }
        Batch batch({{1, L"C:\\a.exe", false}});
        std::vector<FlashCall> whileInactive, afterActive;
        const auto run = RunBridge(batch, [&](HWND dialog) {
            greylist_test::PumpFor(600);  // several of its in-view looks
            whileInactive = Flashes();
            // The operator clicks the prompt (or its flashing button).
            g_foreground = dialog;
            greylist_test::PumpFor(600);
            afterActive = Flashes();
            ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
            // Whatever flashed before, each stop names one of the two.
            for (const FlashCall& call : afterActive)
                EXPECT_TRUE(call.hwnd == dialog || call.hwnd == main.get());
        });
        ASSERT_TRUE(run.returned);
        if (!c.refused) {
            EXPECT_TRUE(whileInactive.empty()) << "no flash for a prompt that has the foreground";
            continue;
        }
        ASSERT_EQ(2u, whileInactive.size()) << "the prompt and the console flash, until stopped";
        for (const FlashCall& call : whileInactive)
            EXPECT_EQ(static_cast<DWORD>(FLASHW_ALL | FLASHW_TIMER), call.flags);
        EXPECT_NE(whileInactive[0].hwnd, whileInactive[1].hwnd);
        EXPECT_TRUE(whileInactive[0].hwnd == main.get() || whileInactive[1].hwnd == main.get());
        ASSERT_EQ(4u, afterActive.size()) << "stopped once it had the foreground, before it was answered";
        EXPECT_EQ(static_cast<DWORD>(FLASHW_STOP), afterActive[2].flags);
        EXPECT_EQ(static_cast<DWORD>(FLASHW_STOP), afterActive[3].flags);
    }
}

// The prompt minimised has two ways back, each enough alone: its size
// message, and its in-view timer for a minimise that sends none (a window
// manager that tells Wine nothing). A test subclass on the prompt's thread
// withholds the other way.
struct Withheld {
    UINT message;
    WPARAM wParam;
    std::atomic<int> count;
    std::atomic<int> minimised;  // size messages of a minimise, withheld or not
};
Withheld g_withheld{};

LRESULT CALLBACK Withhold(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR)
{
    if (message == WM_SIZE && wParam == SIZE_MINIMIZED)
        ++g_withheld.minimised;
    if (message == g_withheld.message && wParam == g_withheld.wParam) {
        ++g_withheld.count;
        return 0;
    }
    return ::DefSubclassProc(hwnd, message, wParam, lParam);
}

// Put on the prompt as the worker creates it.
LRESULT CALLBACK SubclassThePrompt(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HCBT_ACTIVATE || code == HCBT_SETFOCUS) {
        HWND target = code == HCBT_ACTIVATE ? reinterpret_cast<HWND>(wParam)
                                            : ::GetAncestor(reinterpret_cast<HWND>(wParam), GA_ROOT);
        wchar_t caption[64] = {};
        if (target && ::GetWindowTextW(target, caption, 64) && std::wstring(caption) == greylist_test::kCaption)
            ::SetWindowSubclass(target, &Withhold, 1, 0);
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

TEST(GreyListPrompt, AMinimisedPromptComesBackByEitherWayAlone)
{
    struct Case {
        const char* name;
        UINT withheldMessage;
        WPARAM withheldWParam;
    };
    const Case cases[] = {
        {"its size message, with the in-view timer stopped", WM_TIMER, CCallBackListForm::kInViewTimerId},
        {"its in-view timer, with no size message", WM_SIZE, SIZE_MINIMIZED},
    };
    MainWindow main;
    ::ShowWindow(main.get(), SW_SHOWNORMAL);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_withheld.message = c.withheldMessage;
        g_withheld.wParam = c.withheldWParam;
        g_withheld.count = 0;
        g_withheld.minimised = 0;
        Batch batch({{1, L"C:\\a.exe", false}});
        bool minimised = false, back = false;
        const auto run =
            RunBridge(batch.entries(), batch.count(),
                      [&](HWND dialog) {
                          ::PostMessageW(dialog, WM_SYSCOMMAND, SC_MINIMIZE, 0);
                          minimised = greylist_test::PumpUntil([&] { return g_withheld.minimised > 0; }, 2000);
                          back = greylist_test::PumpUntil([&] { return IsOpen(dialog) && !::IsIconic(dialog); }, 3000);
                          greylist_test::PumpFor(300);
                          back = back && !::IsIconic(dialog);
                          ::PostMessageW(dialog, WM_COMMAND, IDOK, 0);
                      },
                      RealTicks::Swallow, 10000, Arming::Wait, {WH_CBT, &SubclassThePrompt});
        ASSERT_TRUE(run.returned);
        EXPECT_TRUE(minimised);
        EXPECT_GT(g_withheld.count, 0) << "the other way was not withheld";
        EXPECT_TRUE(back) << "the prompt stayed minimised";
    }
}

}  // namespace
