#include "console_fixture.h"

#include <algorithm>

#include "test_prefix.h"

using namespace gate_test;

namespace console_test {

const wchar_t kService[] = L"Zanteth";
const wchar_t kMain[] = L"KorvelGUI";
const wchar_t kGreyList[] = L"Greylisted process";
const wchar_t kNotInstalled[] = L"Status: Drver is not installed";
const wchar_t kInstalled[] = L"Status: Driver is installed";
const wchar_t kStarted[] = L"Status: Driver is started";

namespace {
// As this 32-bit program reaches the real System32: through Sysnative on 64-bit Windows.
std::wstring InstalledDriverFile()
{
    wchar_t dir[MAX_PATH] = {};
    ::GetWindowsDirectoryW(dir, MAX_PATH);
    const wchar_t* system = test_support::ThisPrefix() == test_support::Prefix::Win64 ? L"\\Sysnative" : L"\\System32";
    return std::wstring(dir) + system + L"\\Drivers\\Zanteth.sys";
}
}  // namespace

void RemoveEverything()
{
    standin::RemoveService(kService);
    standin::RemoveService(kStandInService);
    ::DeleteFileW(InstalledDriverFile().c_str());
}

::testing::AssertionResult ShowsPath(const std::wstring& path, const std::wstring& cell)
{
    if (cell == path)
        return ::testing::AssertionSuccess();
    const size_t cut = cell.find(L'\x2026');
    const std::wstring head = cell.substr(0, cut), tail = cut == std::wstring::npos ? L"" : cell.substr(cut + 1);
    const std::wstring name = path.substr(path.rfind(L'\\'));
    if (cut != std::wstring::npos && path.compare(0, head.size(), head) == 0 && tail.size() >= name.size() &&
        path.size() >= tail.size() && path.compare(path.size() - tail.size(), tail.size(), tail) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the cell does not show the path with its file name";
}

bool WaitArmed(HWND prompt)
{
    const std::wstring start = std::to_wstring(prompt_timing::kCountdownSeconds);
    const auto leftStart = [&] {
        const std::wstring seconds = remote::ItemText(prompt, 1009);
        return !::IsWindow(prompt) || (!seconds.empty() && seconds != start);
    };
    if (!test_support::PollUntil(leftStart, 10000) || !::IsWindow(prompt))
        return false;
    ::Sleep(prompt_timing::kArmingMs);
    return ::IsWindow(prompt) != FALSE;
}

bool AnswerOk(HWND prompt)
{
    return remote::AnswerUntilGone(prompt, [prompt] { remote::Click(prompt, IDOK); });
}

bool WaitEnabled(HWND hwnd)
{
    return test_support::PollUntil([hwnd] { return ::IsWindowEnabled(hwnd) != FALSE; }, 2000);
}

void Console::SetUp()
{
    RemoveEverything();
}

void Console::TearDown()
{
    client.reset();
    app.reset();  // ends a console that is still running
    RemoveEverything();
}

void Console::Launch()
{
    app.reset(new remote::Program(L"KorvelGUI.exe"));
    ASSERT_TRUE(app->Started());
    main = remote::WaitForWindow(app->Pid(), kMain);
    ASSERT_NE(nullptr, main) << "the main window did not appear";
}

// Without a box expected the click is sent, not posted: the box is modal
// inside the handler, so the handler's return shows that none was opened,
// with no time spent waiting for one.
void Console::Press(int id, bool expectBox)
{
    if (!expectBox) {
        EXPECT_TRUE(SendClick(main, id)) << "button " << id << " did not return; a box is open?";
        return;
    }
    remote::Click(main, id);
    HWND box = remote::WaitForWindow(app->Pid(), L"Error", 10000);
    {
        ASSERT_NE(nullptr, box) << "no error box for button " << id;
        std::vector<std::wstring> texts = remote::ChildTexts(box);
        EXPECT_NE(texts.end(), std::find(texts.begin(), texts.end(), L"Error happened"));
        EXPECT_EQ(1, std::count(texts.begin(), texts.end(), L"OK")) << "one OK button, nothing else";
        EXPECT_EQ(texts.end(), std::find(texts.begin(), texts.end(), L"Cancel"));
        ::PostMessageW(box, WM_COMMAND, IDOK, 0);
        ASSERT_TRUE(remote::WaitGone(box));
    }
}

void Console::ExpectStatus(const wchar_t* text)
{
    EXPECT_TRUE(remote::WaitForItemText(main, 1006, text, 10000))
        << "status reads \"" << std::string(remote::ItemText(main, 1006).begin(), remote::ItemText(main, 1006).end())
        << "\"";
}

// Once a handler has returned (Press) or the window answers (Responds).
void Console::ExpectNoBox()
{
    EXPECT_EQ(nullptr, remote::FindWindowOf(app->Pid(), L"Error"));
}

void Console::InstallAndStart()
{
    Press(1000, false);
    ExpectStatus(kInstalled);
    Press(1001, false);
    ExpectStatus(kStarted);
    client.reset(new standin::Client());
    client->Reset();
    WatchIdle(*client);
}

void Console::StartMonitoring()
{
    Press(1004, false);
    WaitForRequests(*client, [](const std::vector<Request>& r) { return !OfCode(r, IOCTL_REGISTER_EVENT).empty(); });
    ExpectNoBox();
}

bool SendClick(HWND dialog, int id)
{
    DWORD_PTR result = 0;
    return ::SendMessageTimeoutW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                                 reinterpret_cast<LPARAM>(::GetDlgItem(dialog, id)), SMTO_NORMAL, 20000, &result) != 0;
}

void Console::Queue(const std::vector<uint32_t>& pids)
{
    client->Queue(HeldRecords(pids));
}

}  // namespace console_test
