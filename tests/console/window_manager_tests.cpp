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
using namespace gate;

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
    const std::string shell = command + " > " + file + ".part 2>&1; mv " + file + ".part " + file;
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
    for (int i = 0; i < 2000 && ::GetFileAttributesW(winFile.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
        ::Sleep(10);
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

std::string WmState(unsigned long id) { return Unix("xprop -id " + Hex(id) + " _NET_WM_STATE"); }

std::string Names(const std::vector<unsigned long>& ids)
{
    std::string names;
    for (unsigned long id : ids)
        names += Hex(id) + " " + Unix("xprop -id " + Hex(id) + " WM_NAME");
    return names;
}

bool Has(const std::string& text, const char* what) { return text.find(what) != std::string::npos; }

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
        const DWORD start = ::GetTickCount();
        while (::GetTickCount() - start < ms) {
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
    const auto position = [&](unsigned long id) { return std::find(stacking.begin(), stacking.end(), id) - stacking.begin(); };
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
