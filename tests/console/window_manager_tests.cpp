// The prompt under a real window manager (openbox on this program's own
// display): it opens while another program's window has the focus, and must
// come to the operator. What the window manager made of it is read from the
// display itself with xprop.
#include "console_fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

using namespace console_test;
using namespace gate_test;

namespace {

// Runs a shell command on the build machine's side (Wine starts Unix
// programs) and returns what it printed. Process ids repeat from one prefix
// to the next, so the file's name also carries the time.
std::string Unix(const std::string& command)
{
    static int serial = 0;
    LARGE_INTEGER now{};
    ::QueryPerformanceCounter(&now);
    const std::string file = "/tmp/korvel-wm-" + std::to_string(::GetCurrentProcessId()) + "-" +
                             std::to_string(now.QuadPart) + "-" + std::to_string(++serial);
    // Written under another name and renamed when complete: read only once
    // the command has ended, however long the machine takes.
    const std::string shell = "{ " + command + "; } > " + file + ".part 2>&1; mv " + file + ".part " + file;
    std::wstring line = L"start.exe /wait /unix /bin/sh -c \"" + std::wstring(shell.begin(), shell.end()) + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return "<cannot start>";
    ::WaitForSingleObject(pi.hProcess, 20000);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    const std::wstring winFile = L"Z:" + std::wstring(file.begin(), file.end());
    test_support::PollUntil([&] { return Exists(winFile); }, 20000, 10);
    std::stringstream text;
    {
        std::ifstream in(std::string(winFile.begin(), winFile.end()));
        text << in.rdbuf();
    }
    ::DeleteFileW(winFile.c_str());
    return text.str();
}

// The X window that Wine made for a top-level window.
unsigned long XWindowOf(HWND hwnd)
{
    return static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(::GetPropW(hwnd, L"__wine_x11_whole_window")));
}

std::string Hex(unsigned long id)
{
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "0x%lx", id);
    return buffer;
}

// The window ids of a root property, in order ("window id # 0x1, 0x2").
std::vector<unsigned long> RootWindows(const std::string& property)
{
    const std::string text = Unix("xprop -root " + property);
    std::vector<unsigned long> ids;
    size_t at = text.find('#');
    while (at != std::string::npos && (at = text.find("0x", at)) != std::string::npos) {
        ids.push_back(std::stoul(text.substr(at), nullptr, 16));
        at += 2;
    }
    return ids;
}

std::string WmState(unsigned long id)
{
    return Unix("xprop -id " + Hex(id) + " _NET_WM_STATE");
}

std::string Names(const std::vector<unsigned long>& ids)
{
    std::string names;
    for (unsigned long id : ids)
        names += Hex(id) + " " + Unix("xprop -id " + Hex(id) + " WM_NAME");
    return names;
}

std::string Narrow(const std::wstring& w)
{
    return std::string(w.begin(), w.end());
}

bool Has(const std::string& text, const char* what)
{
    return text.find(what) != std::string::npos;
}

// Another program's window, focused by the window manager when it appears.
class OtherProgram {
public:
    OtherProgram()
    {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &::DefWindowProcW;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = L"KorvelOtherProgram";
        ::RegisterClassW(&wc);
        m_hwnd = ::CreateWindowExW(0, wc.lpszClassName, L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100,
                                   600, 400, nullptr, nullptr, wc.hInstance, nullptr);
        Pump(500);
    }
    ~OtherProgram() { ::DestroyWindow(m_hwnd); }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    HWND get() const { return m_hwnd; }
    static void Pump(DWORD ms)
    {
        for (const test_support::Deadline pumping(ms); !pumping.Passed();) {
            MSG msg;
            while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                ::TranslateMessage(&msg);
                ::DispatchMessageW(&msg);
            }
            ::Sleep(10);
        }
    }

private:
    HWND m_hwnd = nullptr;
};

}  // namespace

class UnderAWindowManager : public Console {
protected:
    void SetUp() override
    {
        Console::SetUp();
        const std::string check = Unix("xprop -root _NET_SUPPORTING_WM_CHECK");
        ASSERT_TRUE(Has(check, "window id")) << "no window manager runs: " << check;
        Launch();
        InstallAndStart();
        StartMonitoring();
    }

    HWND PromptWhileAnotherProgramIsFocused(OtherProgram& other)
    {
        const unsigned long otherId = XWindowOf(other.get());
        EXPECT_NE(0u, otherId);
        const std::vector<unsigned long> active = RootWindows("_NET_ACTIVE_WINDOW");
        EXPECT_EQ(std::vector<unsigned long>{otherId}, active) << "the other program has the focus";
        Queue({9001, 9002});
        HWND prompt = remote::WaitForWindow(app->Pid(), kGreyList, 15000);
        OtherProgram::Pump(1500);  // the window manager has settled
        return prompt;
    }
};

TEST_F(UnderAWindowManager, ThePromptComesOnTopAndIsActiveOrAsksForAttention)
{
    OtherProgram other;
    HWND prompt = PromptWhileAnotherProgramIsFocused(other);
    ASSERT_NE(nullptr, prompt);
    const unsigned long promptId = XWindowOf(prompt), otherId = XWindowOf(other.get()), mainId = XWindowOf(main);
    ASSERT_NE(0u, promptId);

    const std::vector<unsigned long> stacking = RootWindows("_NET_CLIENT_LIST_STACKING");
    ASSERT_FALSE(stacking.empty());
    EXPECT_EQ(promptId, stacking.back()) << "the prompt is the topmost client: " << Names(stacking);
    const auto position = [&](unsigned long id) {
        return std::find(stacking.begin(), stacking.end(), id) - stacking.begin();
    };
    EXPECT_GT(position(promptId), position(otherId));

    const std::string state = WmState(promptId);
    EXPECT_TRUE(Has(state, "_NET_WM_STATE_ABOVE")) << state;
    EXPECT_FALSE(Has(state, "_NET_WM_STATE_SKIP_TASKBAR")) << "a taskbar entry of its own: " << state;
    EXPECT_FALSE(Has(state, "_NET_WM_STATE_HIDDEN")) << state;
    const std::vector<unsigned long> active = RootWindows("_NET_ACTIVE_WINDOW");
    const bool isActive = active == std::vector<unsigned long>{promptId};
    EXPECT_TRUE(isActive || Has(state, "_NET_WM_STATE_DEMANDS_ATTENTION"))
        << "neither active nor asking for attention: " << state;
    // Seen: not active, asking for attention. The console's own entry is not
    // marked under Wine, whose FlashWindowEx tells the window manager nothing.
    std::printf("prompt %s: %s", isActive ? "active" : "not active", state.c_str());
    std::printf("console: %s", WmState(mainId).c_str());

    // Still on top while the other program is clicked back to the front.
    ::SetForegroundWindow(other.get());
    ::SetWindowPos(other.get(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    OtherProgram::Pump(1000);
    const std::vector<unsigned long> later = RootWindows("_NET_CLIENT_LIST_STACKING");
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(promptId, later.back()) << "the prompt stays above the other program";

    EXPECT_TRUE(AnswerOk(prompt));
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !OfCode(r, IOCTL_DISPATCH_DONE).empty(); });
}

TEST_F(UnderAWindowManager, MinimisingTheConsoleDoesNotHideThePrompt)
{
    OtherProgram other;
    HWND prompt = PromptWhileAnotherProgramIsFocused(other);
    ASSERT_NE(nullptr, prompt);
    ::PostMessageW(main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    OtherProgram::Pump(1500);
    const unsigned long promptId = XWindowOf(prompt);
    const std::string state = WmState(promptId);
    EXPECT_TRUE(::IsWindowVisible(prompt) && !::IsIconic(prompt));
    EXPECT_FALSE(Has(state, "_NET_WM_STATE_HIDDEN")) << "the prompt was minimised with the console: " << state;
    const std::vector<unsigned long> stacking = RootWindows("_NET_CLIENT_LIST_STACKING");
    ASSERT_FALSE(stacking.empty());
    EXPECT_EQ(promptId, stacking.back()) << Names(stacking);

    EXPECT_TRUE(AnswerOk(prompt));
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !OfCode(r, IOCTL_DISPATCH_DONE).empty(); });
}

namespace {

// Runs on the display's side: the window manager's own minimise of `id`,
// then the time until the window is viewable and not hidden again, in ms;
// -1 when it stayed out of view for 5 s.
long MinimiseAndTimeTheReturn(unsigned long id)
{
    const std::string x = Hex(id);
    const std::string text = Unix(
        "timeout 5 xdotool windowminimize --sync " + x + "; t0=$(date +%s%N); r=-1; " +
        "while [ $(( ($(date +%s%N) - t0) / 1000000 )) -lt 5000 ]; do " + "if xwininfo -id " + x +
        " | grep -q IsViewable && ! xprop -id " + x +
        " _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; then r=$(( ($(date +%s%N) - t0) / 1000000 )); break; fi; " +
        "sleep 0.02; done; echo back=$r");
    const size_t at = text.find("back=");
    return at == std::string::npos ? -2 : std::stol(text.substr(at + 5));
}

// The icon property the window manager shows in titles and the task switcher.
std::string NetWmIcon(unsigned long id)
{
    const std::string text = Unix("xprop -id " + Hex(id) + " _NET_WM_ICON");
    const size_t at = text.find('=');
    return at == std::string::npos ? std::string() : text.substr(at);
}

}  // namespace

// The window manager's minimise button (openbox gives the prompt one) hides
// the prompt and Wine tells the prompt nothing of it: it must come back by
// itself while its countdown runs.
TEST_F(UnderAWindowManager, AMinimisedPromptShowsItselfAgainWithinASecond)
{
    OtherProgram other;
    HWND prompt = PromptWhileAnotherProgramIsFocused(other);
    ASSERT_NE(nullptr, prompt);
    const unsigned long promptId = XWindowOf(prompt);
    ASSERT_NE(0u, promptId);
    const std::wstring before = remote::ItemText(prompt, 1009);
    for (int trial = 0; trial < 3; ++trial) {
        const long backMs = MinimiseAndTimeTheReturn(promptId);
        std::printf("minimised, back after %ld ms\n", backMs);
        EXPECT_GE(backMs, 0) << "the prompt stayed hidden";
        EXPECT_LE(backMs, 1000);
    }
    EXPECT_TRUE(::IsWindowVisible(prompt) && !::IsIconic(prompt));
    // The trials may take less than a tick: the next one must still come.
    EXPECT_TRUE(WaitUntil([&] { return remote::ItemText(prompt, 1009) != before; }, 3000, "the countdown to go on"));
    EXPECT_TRUE(::IsWindow(prompt)) << "coming back answered nothing";

    EXPECT_TRUE(AnswerOk(prompt));
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !OfCode(r, IOCTL_DISPATCH_DONE).empty(); });
}

// Hidden by another program: shown again within a second.
TEST_F(UnderAWindowManager, AHiddenPromptShowsItselfAgainWithinASecond)
{
    OtherProgram other;
    HWND prompt = PromptWhileAnotherProgramIsFocused(other);
    ASSERT_NE(nullptr, prompt);
    ::ShowWindow(prompt, SW_HIDE);
    const test_support::Deadline hidden(5000);
    EXPECT_TRUE(
        WaitUntil([prompt] { return ::IsWindowVisible(prompt) != FALSE; }, 5000, "the prompt to come back", 10));
    const DWORD backMs = hidden.Elapsed();
    std::printf("hidden, back after %lu ms\n", static_cast<unsigned long>(backMs));
    EXPECT_LE(backMs, 1000u);
    const std::string state = WmState(XWindowOf(prompt));
    EXPECT_FALSE(Has(state, "_NET_WM_STATE_HIDDEN")) << state;

    EXPECT_TRUE(AnswerOk(prompt));
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !OfCode(r, IOCTL_DISPATCH_DONE).empty(); });
}

// The prompt carries the console's icon (icon 128), not Wine's default, in
// its title and in the task switcher.
TEST_F(UnderAWindowManager, ThePromptCarriesTheConsolesIcon)
{
    OtherProgram other;
    HWND prompt = PromptWhileAnotherProgramIsFocused(other);
    ASSERT_NE(nullptr, prompt);
    const std::string console = NetWmIcon(XWindowOf(main));
    ASSERT_FALSE(console.empty()) << "the console shows its icon";
    const std::string shown = NetWmIcon(XWindowOf(prompt));
    EXPECT_FALSE(shown.empty()) << "no icon for the window manager";
    EXPECT_TRUE(console == shown) << "the window manager shows the console's icon for the prompt (" << console.size()
                                  << " and " << shown.size() << " characters of the property)";

    EXPECT_TRUE(AnswerOk(prompt));
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !OfCode(r, IOCTL_DISPATCH_DONE).empty(); });
}

namespace {

// Wine's file manager: another program of this prefix, closed with Alt+F4
// so that the focus comes back to the console.
void OpenAndAltF4TheFileManager()
{
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    std::wstring line = L"winefile.exe";
    ASSERT_TRUE(::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ::CloseHandle(pi.hThread);
    HWND files = remote::WaitForWindow(
        pi.dwProcessId, [](HWND) { return true; }, 15000);
    EXPECT_NE(nullptr, files) << "the file manager did not open";
    if (files) {
        const std::string x = Hex(XWindowOf(files));
        // Alt held while the window goes, released once it has, as a hand does.
        Unix("xdotool windowactivate --sync " + x +
             "; sleep 0.3; xdotool keydown alt; sleep 0.1; xdotool keydown F4; " + "i=0; while xwininfo -id " + x +
             " >/dev/null 2>&1 && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; " +
             "sleep 0.2; xdotool keyup F4; sleep 0.2; xdotool keyup alt; sleep 0.3");
    }
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(pi.hProcess, 15000)) << "Alt+F4 closed the file manager";
    ::CloseHandle(pi.hProcess);
}

// A real click in the middle of `control`: SendInput, as the mouse.
void ClickWithTheMouse(HWND control)
{
    RECT rc{};
    ::GetWindowRect(control, &rc);
    const int width = ::GetSystemMetrics(SM_CXSCREEN), height = ::GetSystemMetrics(SM_CYSCREEN);
    INPUT input[3]{};
    for (INPUT& i : input)
        i.type = INPUT_MOUSE;
    input[0].mi.dx = ((rc.left + rc.right) / 2) * 65535 / (width - 1);
    input[0].mi.dy = ((rc.top + rc.bottom) / 2) * 65535 / (height - 1);
    input[0].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    input[1].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    input[2].mi.dwFlags = MOUSEEVENTF_LEFTUP;
    ::SendInput(1, &input[0], sizeof(INPUT));
    ::Sleep(50);
    ::SendInput(1, &input[1], sizeof(INPUT));
    ::Sleep(50);
    ::SendInput(1, &input[2], sizeof(INPUT));
}

}  // namespace

// Closing another window of the prefix with Alt+F4 returns the focus to the
// console; every click on it afterwards does what it says.
class ClicksAfterAnotherWindowCloses : public Console {
protected:
    void SetUp() override
    {
        Console::SetUp();
        const std::string check = Unix("xprop -root _NET_SUPPORTING_WM_CHECK");
        ASSERT_TRUE(Has(check, "window id")) << "no window manager runs: " << check;
        Launch();
    }
};

TEST_F(ClicksAfterAnotherWindowCloses, EveryClickCounts)
{
    // Found once: the test's own lookups by ID would meet a renumbered control.
    const HWND install = ::GetDlgItem(main, 1000), uninstall = ::GetDlgItem(main, 1003),
               monitoringStart = ::GetDlgItem(main, 1004);
    ASSERT_TRUE(install && uninstall && monitoringStart);
    const int kTrials = 21;
    int ignored = 0;
    for (int trial = 0; trial < kTrials; ++trial) {
        OpenAndAltF4TheFileManager();
        // In turn: Install, Monitoring Start (with the driver not running:
        // the error box) and Uninstall, each with an effect to wait for.
        bool counted = false;
        switch (trial % 3) {
        case 0:
            ClickWithTheMouse(install);
            counted = remote::WaitForItemText(main, 1006, kInstalled, 20000);
            break;
        case 1: {
            ClickWithTheMouse(monitoringStart);
            HWND box = remote::WaitForWindow(app->Pid(), L"Error", 20000);
            counted = box != nullptr;
            if (box) {
                ::PostMessageW(box, WM_COMMAND, IDOK, 0);
                EXPECT_TRUE(remote::WaitGone(box));
            }
            break;
        }
        default:
            ClickWithTheMouse(uninstall);
            counted = remote::WaitForItemText(main, 1006, kNotInstalled, 20000);
            break;
        }
        // A box left open would take the next clicks into its own loop.
        HWND box = remote::FindWindowOf(app->Pid(), L"Error");
        if (box) {
            std::printf("trial %d: an error box is open: %s\n", trial + 1,
                        Narrow(remote::ItemText(main, 1006)).c_str());
            ::PostMessageW(box, WM_COMMAND, IDOK, 0);
            EXPECT_TRUE(remote::WaitGone(box));
        }
        if (!counted)
            ++ignored;
        std::printf("trial %d: %s; IDs now %d %d %d\n", trial + 1, counted ? "counted" : "IGNORED",
                    ::GetDlgCtrlID(install), ::GetDlgCtrlID(monitoringStart), ::GetDlgCtrlID(uninstall));
        if (!counted && trial % 3 != 1)
            SendClick(main, trial % 3 == 0 ? 1000 : 1003);  // back in step for the next trial
    }
    EXPECT_EQ(0, ignored) << "of " << kTrials << " clicks";
    EXPECT_EQ(1000, ::GetDlgCtrlID(install)) << "the controls have their IDs back";
    EXPECT_EQ(1003, ::GetDlgCtrlID(uninstall));
    EXPECT_EQ(1004, ::GetDlgCtrlID(monitoringStart));
}
