// The prompt of the real console, met as an operator meets it: real key
// presses (SendInput, routed by the system to whatever has the focus), large
// batches, misleading names, and the console closed while a prompt is open.
#include "console_fixture.h"

#include <commctrl.h>

#include <algorithm>
#include <memory>
#include <string>

#include "narrow.h"
#include "tool_run.h"

using namespace console_test;
using namespace gate_test;

namespace {

// Drives the running console's prompt with injected keystrokes, list and dialog messages and
// process closes, then compares the requests read through the client with the answers expected.
// Every fixture here ends its setup in Begin, which launches the console, turns monitoring on and
// empties the log, so a test counts only its own requests. A test queues process records, or holds
// real programs, waits for the prompt and its rows, answers or closes it, and reads the log. Keys
// meant as an answer are typed only after WaitArmed, because earlier ones are dropped.
void Key(WORD vk, bool up)
{
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = vk;
    // The scan code is filled in beside the virtual key, so the event carries both, as one from a
    // keyboard does.
    input.ki.wScan = static_cast<WORD>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    ::SendInput(1, &input, sizeof(input));
}

void Type(WORD vk)
{
    Key(vk, false);
    Key(vk, true);
}

void Chord(WORD modifier, WORD vk)
{
    // The modifier goes down first and up last, so both halves of the other key fall while it is
    // held.
    Key(modifier, false);
    Type(vk);
    Key(modifier, true);
}

size_t CountOf(const std::vector<Request>& requests, const Request& request)
{
    // Tests compare this count with exactly 1, so a verdict sent twice fails just as a missing one
    // does.
    return static_cast<size_t>(std::count(requests.begin(), requests.end(), request));
}

bool Open(HWND dialog)
{
    return ::IsWindow(dialog) && ::IsWindowVisible(dialog);
}


using standin::Narrow;

}  // namespace

class Prompt : public Console {
protected:
    void SetUp() override
    {
        Console::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // looked for here before a console is launched.
        if (!HasFatalFailure())
            Begin();
    }

    // Kept apart from SetUp so that StaleKey can change the registry after the base setup and
    // before the launch.
    void Begin()
    {
        Launch();
        InstallAndStart();
        StartMonitoring();
        // Last, so that the requests made by installing, starting and monitoring do not count in
        // the test.
        client->ClearLog();
    }

    HWND WaitForPrompt(DWORD timeoutMs = 10000) { return remote::WaitForWindow(app->Pid(), kGreyList, timeoutMs); }
};

// Wine's X11 driver as it is by default: with no window manager to answer
// it, it waits up to 2 s each time a window is hidden. This program's prefix
// is its own, so the setting is changed for the console started next only.
class ManagedWindows {
public:
    ManagedWindows()
    {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\X11 Driver", 0, KEY_SET_VALUE, &key) ==
            ERROR_SUCCESS) {
            ::RegDeleteValueW(key, L"Managed");
            ::RegCloseKey(key);
        }
    }
    ~ManagedWindows()
    {
        HKEY key = nullptr;
        if (::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\X11 Driver", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr) == ERROR_SUCCESS) {
            ::RegSetValueExW(key, L"Managed", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"N"), 2 * sizeof(wchar_t));
            ::RegCloseKey(key);
        }
    }
    ManagedWindows(const ManagedWindows&) = delete;
    ManagedWindows& operator=(const ManagedWindows&) = delete;
};

class StaleKey : public Prompt {
protected:
    void SetUp() override
    {
        // Calls Console::SetUp and not Prompt::SetUp, which would launch the console before the
        // registry value is removed.
        Console::SetUp();
        managed.reset(new ManagedWindows());
        if (!HasFatalFailure())
            Begin();
    }
    void TearDown() override
    {
        // The base teardown runs first, so the setting is put back only after it has finished.
        Prompt::TearDown();
        managed.reset();
    }
    // Held by pointer because its lifetime must start in the middle of SetUp and end in TearDown,
    // not follow the fixture's own.
    std::unique_ptr<ManagedWindows> managed;
};

// As it was seen: Esc closes one prompt, Return follows while it is still
// going, and the next prompt, seconds later, took that Return and allowed
// its batch.
TEST_F(StaleKey, AKeyPressedAsOnePromptClosesIsNotTakenByTheNext)
{
    Queue({8001});
    HWND first = WaitForPrompt();
    ASSERT_NE(nullptr, first);
    ASSERT_TRUE(WaitArmed(first));
    Type(VK_ESCAPE);
    ::Sleep(500);
    Type(VK_RETURN);
    ASSERT_TRUE(remote::WaitGone(first)) << "Esc answers an armed prompt";
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !OfCode(r, IOCTL_DISPATCH_DONE).empty(); });
    // No row was ticked, so Esc allows the process. A count of one also shows that the Return
    // typed 500 ms later added no second verdict.
    EXPECT_EQ(1u, CountOf(Requests(*client), Allow(8001)));
    ::Sleep(3000);
    ASSERT_TRUE(remote::Responds(main)) << "the console is still there";

    // Without this, the IOCTL_DISPATCH_DONE of the first batch would at once satisfy the wait for
    // the second.
    client->ClearLog();
    Queue({8002});
    HWND second = WaitForPrompt();
    ASSERT_NE(nullptr, second);
    ASSERT_TRUE(WaitArmed(second)) << "the stale Return closed the next prompt";
    EXPECT_TRUE(Open(second)) << "the stale Return closed the next prompt";
    EXPECT_EQ(0u, CountOf(Requests(*client), Allow(8002))) << "the stale Return answered the next prompt";

    // Keys work on it as soon as it is armed.
    remote::ListView(app->Handle(), ::GetDlgItem(second, 1007)).SetChecked(0, true);
    // Esc submits the ticks as they stand: with row 0 ticked it denies 8002, where the unticked
    // 8001 was allowed.
    Type(VK_ESCAPE);
    ASSERT_TRUE(remote::WaitGone(second));
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !OfCode(r, IOCTL_DISPATCH_DONE).empty(); });
    EXPECT_EQ(1u, CountOf(Requests(*client), Deny(8002)));
}

// Keys typed for another window at the moment the prompt appears (the focus
// starts on OK) answer nothing.
TEST_F(Prompt, KeysTypedAsThePromptOpensLeaveItOpen)
{
    Queue({8101, 8102});
    // Looked for without a pause, so that the keys come as it opens.
    HWND dialog = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (dialog = remote::FindWindowOf(app->Pid(), kGreyList)) != nullptr; }, 10000,
                          "the prompt", 0));
    const test_support::Deadline typing(700);
    const WORD keys[] = {VK_RETURN, VK_SPACE, VK_ESCAPE};
    for (int i = 0; !typing.Passed(); ++i) {
        Type(keys[i % 3]);
        ::Sleep(30);
    }
    EXPECT_TRUE(WaitArmed(dialog)) << "a key typed as it opened answered the prompt";
    EXPECT_TRUE(Open(dialog)) << "a key typed as it opened answered the prompt";
    const std::vector<Request> requests = Requests(*client);
    EXPECT_EQ(0u, OfCode(requests, IOCTL_ALLOW_PROCESS).size() + OfCode(requests, IOCTL_DENY_PROCESS).size());

    Type(VK_RETURN);
    ASSERT_TRUE(remote::WaitGone(dialog)) << "Enter answers the armed prompt";
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !OfCode(r, IOCTL_DISPATCH_DONE).empty(); });
    EXPECT_EQ(1u, CountOf(Requests(*client), Allow(8101)));
    EXPECT_EQ(1u, CountOf(Requests(*client), Allow(8102)));
}

// 500 rows denied with four keys: Tab to the list, Ctrl+A, Space, Enter.
TEST_F(Prompt, CtrlAAndSpaceTickEveryRowOfALargeBatch)
{
    const uint32_t rows = 500;
    std::vector<uint32_t> pids;
    for (uint32_t i = 0; i < rows; ++i)
        pids.push_back(20000 + i);
    Queue(pids);
    HWND dialog = WaitForPrompt(30000);
    ASSERT_NE(nullptr, dialog);
    remote::ListView list(app->Handle(), ::GetDlgItem(dialog, 1007));
    ASSERT_TRUE(WaitUntil([&] { return list.Count() >= static_cast<int>(rows); }, 5000, "the rows"));
    ASSERT_EQ(static_cast<int>(rows), list.Count());
    // Keys queued before the prompt is shown are dropped.
    ASSERT_TRUE(WaitArmed(dialog));

    auto ticked = [&] {
        int n = 0;
        for (int i = 0; i < list.Count(); ++i)
            n += list.Checked(i) ? 1 : 0;
        return n;
    };
    // The keys are handled on the prompt's thread; wait until their ticks show.
    auto ticks = [&](int expected) {
        test_support::PollUntil([&] { return ticked() == expected; }, 5000);
        return ticked();
    };
    Type(VK_TAB);
    Chord(VK_CONTROL, 'A');
    Type(VK_SPACE);
    EXPECT_EQ(static_cast<int>(rows), ticks(rows)) << "Space ticks every selected row";
    const HWND listWindow = ::GetDlgItem(dialog, 1007);
    EXPECT_EQ(static_cast<LRESULT>(rows), ::SendMessageW(listWindow, LVM_GETSELECTEDCOUNT, 0, 0))
        << "Space keeps the selection";
    Type(VK_SPACE);
    EXPECT_EQ(0, ticks(0)) << "and unticks them again";
    EXPECT_EQ(static_cast<LRESULT>(rows), ::SendMessageW(listWindow, LVM_GETSELECTEDCOUNT, 0, 0));
    Type(VK_SPACE);
    ASSERT_EQ(static_cast<int>(rows), ticks(rows));
    Type(VK_RETURN);
    ASSERT_TRUE(remote::WaitGone(dialog, 30000));
    const std::vector<Request> requests = WaitForRequests(
        *client, [](const std::vector<Request>& r) { return !OfCode(r, IOCTL_DISPATCH_DONE).empty(); }, 30000);
    EXPECT_EQ(rows, OfCode(requests, IOCTL_DENY_PROCESS).size());
    EXPECT_EQ(0u, OfCode(requests, IOCTL_ALLOW_PROCESS).size());
}

// A partial selection made with Shift and the arrows: the list itself would
// move the selection to the focused row on Space; the prompt keeps it, and
// ticks every selected row and no other.
TEST_F(Prompt, SpaceTicksAShiftSelectionAndKeepsIt)
{
    Queue({8201, 8202, 8203, 8204, 8205, 8206});
    HWND dialog = WaitForPrompt(20000);
    ASSERT_NE(nullptr, dialog);
    remote::ListView list(app->Handle(), ::GetDlgItem(dialog, 1007));
    ASSERT_TRUE(WaitUntil([&] { return list.Count() >= 6; }, 5000, "six rows"));
    ASSERT_EQ(6, list.Count());
    ASSERT_TRUE(WaitArmed(dialog));
    const HWND listWindow = ::GetDlgItem(dialog, 1007);
    auto selected = [&] { return ::SendMessageW(listWindow, LVM_GETSELECTEDCOUNT, 0, 0); };
    auto ticks = [&] {
        std::vector<bool> t;
        for (int i = 0; i < list.Count(); ++i)
            t.push_back(list.Checked(i));
        return t;
    };
    auto waitTicks = [&](const std::vector<bool>& expected) {
        test_support::PollUntil([&] { return ticks() == expected; }, 5000);
        return ticks();
    };
    // Row 1 focused and selected, then rows 2 and 3 added with Shift+Down.
    Type(VK_TAB);
    Type(VK_DOWN);
    Type(VK_DOWN);
    Key(VK_SHIFT, false);
    Type(VK_DOWN);
    Type(VK_DOWN);
    Key(VK_SHIFT, true);
    ASSERT_TRUE(WaitUntil([&] { return selected() == 3; }, 5000, "the Shift selection of three rows"));
    Type(VK_SPACE);
    const std::vector<bool> three = {false, true, true, true, false, false};
    EXPECT_EQ(three, waitTicks(three)) << "Space ticks the selected rows";
    ::Sleep(300);
    EXPECT_EQ(3, selected()) << "Space keeps the selection";
    Type(VK_SPACE);
    const std::vector<bool> none(6, false);
    EXPECT_EQ(none, waitTicks(none)) << "and unticks them again";
    EXPECT_EQ(3, selected());
    Type(VK_SPACE);
    ASSERT_EQ(three, waitTicks(three));
    Type(VK_RETURN);
    ASSERT_TRUE(remote::WaitGone(dialog));
    const std::vector<Request> requests = WaitForRequests(*client, [](const std::vector<Request>& r) {
        return !OfCode(r, IOCTL_DISPATCH_DONE).empty();
    });
    for (uint32_t pid : {8202u, 8203u, 8204u})
        EXPECT_EQ(1u, CountOf(requests, Deny(pid))) << pid;
    for (uint32_t pid : {8201u, 8205u, 8206u})
        EXPECT_EQ(1u, CountOf(requests, Allow(pid))) << pid;
}

// Misleading names through the whole gate: shown plainly, and the verdicts
// go to the very processes the driver reported.
TEST_F(Prompt, MisleadingNamesAreShownPlainly)
{
    const std::wstring name = L"\\spoof_tool.exe";
    std::wstring longPath = L"C:\\Program Files\\";
    while (longPath.size() < 259 - name.size())
        longPath += L"vendor\\suite\\";
    longPath.resize(259 - name.size(), L'x');
    longPath += name;
    ASSERT_EQ(259u, longPath.size());
    const std::wstring rlo = L"C:\\Users\\op\\Downloads\\invoice_2024\u202Eexe.pdf";
    client->Queue({standin::MakeRecord(1234567, rlo), standin::MakeRecord(4294967295u, longPath),
                   standin::MakeRecord(12345678, L"C:\\x\u200B.exe")});
    HWND dialog = WaitForPrompt();
    ASSERT_NE(nullptr, dialog);
    remote::ListView list(app->Handle(), ::GetDlgItem(dialog, 1007));
    ASSERT_TRUE(WaitUntil([&] { return list.Count() >= 3; }, 2000, "three rows"));
    ASSERT_EQ(3, list.Count());
    EXPECT_EQ(L"1234567", list.Text(0, 1));
    EXPECT_EQ(L"4294967295", list.Text(1, 1));
    EXPECT_EQ(L"12345678", list.Text(2, 1));
    EXPECT_TRUE(ShowsPath(L"C:\\Users\\op\\Downloads\\invoice_2024<U+202E>exe.pdf", list.Text(0, 2)));
    EXPECT_EQ(std::wstring::npos, list.Text(0, 2).find(L'\u202E'));
    const std::wstring shownLong = list.Text(1, 2);
    EXPECT_NE(std::wstring::npos, shownLong.find(L'\u2026')) << "too long: elided";
    EXPECT_TRUE(ShowsPath(longPath, shownLong));
    EXPECT_EQ(L"C:\\x<U+200B>.exe", list.Text(2, 2));
    const int pidWidth = list.ColumnWidth(1);
    EXPECT_GT(pidWidth, list.ColumnWidth(0)) << "the PID column grew to fit ten digits";

    list.SetChecked(0, true);
    ASSERT_TRUE(AnswerOk(dialog));
    const std::vector<Request> requests = WaitForRequests(*client, [](const std::vector<Request>& r) {
        return !OfCode(r, IOCTL_DISPATCH_DONE).empty();
    });
    EXPECT_EQ(1u, CountOf(requests, Deny(1234567)));
    EXPECT_EQ(1u, CountOf(requests, Allow(4294967295u)));
    EXPECT_EQ(1u, CountOf(requests, Allow(12345678)));
}

// The name becomes the end of the test's name, so it must be unique and free of spaces. The plain
// function pointer accepts only lambdas that capture nothing.
struct CloseWay {
    const char* name;
    void (*close)(HWND main, DWORD pid);
};

void PrintTo(const CloseWay& c, std::ostream* os)
{
    *os << c.name;
}

class ClosingWithAPromptOpen : public Prompt, public ::testing::WithParamInterface<CloseWay> {};

// Real programs held by korvelctl; the operator ticks one, and the console
// is closed before the prompt is answered: the ticked one is still denied.
TEST_P(ClosingWithAPromptOpen, AnswersThePromptWithItsTicksBeforeTheConsoleEnds)
{
    const std::wstring dir = test_support::ProgramDir();
    const std::wstring exeA = dir + L"standin_held_a.exe", exeB = dir + L"standin_held_b.exe";
    const std::wstring markA = TempMarker(L"a"), markB = TempMarker(L"b");
    test_support::ToolRun hold(L"hold --timeout 60 " + Quoted(exeA) + L" " + Quoted(markA) + L" -- " + Quoted(exeB) +
                               L" " + Quoted(markB));
    HWND dialog = WaitForPrompt(20000);
    ASSERT_NE(nullptr, dialog) << hold.Finish().output;
    remote::ListView list(app->Handle(), ::GetDlgItem(dialog, 1007));
    ASSERT_TRUE(WaitUntil([&] { return list.Count() >= 2; }, 2000, "two rows"));
    ASSERT_EQ(2, list.Count());
    const std::wstring pidA = list.Text(0, 1), pidB = list.Text(1, 1);
    list.SetChecked(0, true);

    GetParam().close(main, app->Pid());
    EXPECT_EQ(0u, app->WaitForExit(15000)) << "the console ends, in time and without a crash";

    test_support::RunResult result = hold.Finish(30000);
    EXPECT_EQ(0u, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find(Narrow(pidA) + " " + Narrow(exeA) + " denied: terminated"))
        << result.output;
    EXPECT_NE(std::string::npos, result.output.find(Narrow(pidB) + " " + Narrow(exeB) + " allowed: resumed"))
        << result.output;
    EXPECT_TRUE(WaitUntil([&] { return Exists(markB); }, 5000, "the allowed program's marker"));
    EXPECT_FALSE(Exists(markA)) << "the denied program never ran";
    ::DeleteFileW(markB.c_str());
    std::vector<Request> requests = Requests(FromPid(client->ReadLog(), app->Pid()));
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(StopMonitoring(), requests.back());
}

INSTANTIATE_TEST_SUITE_P(Console, ClosingWithAPromptOpen,
                         ::testing::Values(CloseWay{"PostedCloseToTheMainWindow",
                                                    [](HWND main, DWORD) { ::PostMessageW(main, WM_CLOSE, 0, 0); }},
                                           // A plain taskkill posts WM_CLOSE to every top-level window of the process.
                                           CloseWay{"PlainTaskkill",
                                                    [](HWND, DWORD pid) {
                                                        std::wstring command = L"taskkill.exe /PID " +
                                                                               std::to_wstring(pid);
                                                        STARTUPINFOW si{};
                                                        si.cb = sizeof(si);
                                                        PROCESS_INFORMATION pi{};
                                                        ASSERT_TRUE(::CreateProcessW(nullptr, &command[0], nullptr,
                                                                                     nullptr, FALSE, CREATE_NO_WINDOW,
                                                                                     nullptr, nullptr, &si, &pi));
                                                        ::WaitForSingleObject(pi.hProcess, 10000);
                                                        ::CloseHandle(pi.hThread);
                                                        ::CloseHandle(pi.hProcess);
                                                    }}),
                         [](const ::testing::TestParamInfo<CloseWay>& info) { return std::string(info.param.name); });
