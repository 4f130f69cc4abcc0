#include "bridge_harness.h"

#include <gtest/gtest.h>

#include "deadline.h"
#include "list_view.h"
#include "unique_any.h"

#include <cwchar>

namespace greylist_test {

namespace {

std::atomic<RealTicks> g_tickMode{RealTicks::Swallow};
std::atomic<int> g_realTicks{0};

// Sees every message the worker takes from its queue: real countdown ticks
// are counted, and swallowed unless the test wants them.
LRESULT CALLBACK WorkerGetMessageHook(int code, WPARAM wParam, LPARAM lParam)
{
    // A peek that leaves the message in the queue also reaches the hook; without the PM_REMOVE
    // test such a tick could be counted twice. A swallowed tick is still dispatched, but as
    // WM_NULL, which does nothing.
    if (code == HC_ACTION && wParam == PM_REMOVE) {
        MSG* msg = reinterpret_cast<MSG*>(lParam);
        if (msg->message == WM_TIMER && msg->wParam == CCallBackListForm::kCountdownTimerId) {
            ++g_realTicks;
            if (g_tickMode.load() == RealTicks::Swallow)
                msg->message = WM_NULL;
        }
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

// What the arming watch has seen, written by its hook on the prompt's thread.
std::atomic<bool> g_shownTaken{false};
std::atomic<DWORD> g_shownTakenAt{0};
std::atomic<bool> g_markerTaken{false};
std::atomic<DWORD> g_markerTakenAt{0};
constexpr WPARAM kMarkerWParam = 0x4B6F;
constexpr LPARAM kMarkerLParam = 0x41524D;

LRESULT CALLBACK ArmingWatchHook(int code, WPARAM wParam, LPARAM lParam)
{
    if (code == HC_ACTION && wParam == PM_REMOVE) {
        const MSG* msg = reinterpret_cast<const MSG*>(lParam);
        if (msg->message == CCallBackListForm::kShownMessage && !g_shownTaken.load()) {
            // The time is stored before the flag, so a reader on the test's thread that sees the
            // flag set also sees its time. The marker below keeps the same order.
            g_shownTakenAt = ::GetTickCount();
            g_shownTaken = true;
            // Taken only once the "shown" message has been handled.
            ::PostMessageW(msg->hwnd, WM_NULL, kMarkerWParam, kMarkerLParam);
        } else if (msg->message == WM_NULL && msg->wParam == kMarkerWParam && msg->lParam == kMarkerLParam) {
            g_markerTakenAt = ::GetTickCount();
            g_markerTaken = true;
        }
    }
    return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

class UniqueHook {
public:
    explicit UniqueHook(HHOOK hook) : m_hook(hook) {}
    UniqueHook(const UniqueHook&) = delete;
    UniqueHook& operator=(const UniqueHook&) = delete;
    ~UniqueHook()
    {
        if (m_hook)
            ::UnhookWindowsHookEx(m_hook);
    }
    HHOOK get() const { return m_hook; }

private:
    HHOOK m_hook;
};

struct CallArgs {
    _CHECK_LIST_ENTRY** entries;
    unsigned long count;
};

DWORD WINAPI CallBridge(void* p)
{
    CallArgs* args = static_cast<CallArgs*>(p);
    GreyListCallBack(args->entries, args->count);
    return 0;
}

HWND FindDialog(DWORD workerId)
{
    // "#32770" is the system's window class for dialogs. Another program could show the same class
    // and caption, so the window counts only if the worker's thread made it.
    HWND dialog = ::FindWindowW(L"#32770", kCaption);
    if (!dialog || ::GetWindowThreadProcessId(dialog, nullptr) != workerId)
        return nullptr;
    return dialog;
}

}  // namespace

ArmingWatch::ArmingWatch(DWORD threadId)
{
    g_shownTaken = false;
    g_markerTaken = false;
    m_hook = ::SetWindowsHookExW(WH_GETMESSAGE, &ArmingWatchHook, nullptr, threadId);
    EXPECT_NE(nullptr, m_hook) << "arming watch hook";
}

ArmingWatch::~ArmingWatch()
{
    if (m_hook)
        ::UnhookWindowsHookEx(m_hook);
}

bool ArmingWatch::Shown()
{
    return g_shownTaken.load();
}

long ArmingWatch::SinceShown(DWORD tick)
{
    if (!g_shownTaken.load())
        return -1;
    // The unsigned difference survives a wrap of the tick count, and the cast makes earlier ticks
    // negative: 100 ms before the message gives -100.
    return static_cast<long>(tick - g_shownTakenAt.load());
}

bool ArmingWatch::Armed()
{
    // The marker is taken after the prompt's clock has started, so a full arming time counted from
    // it cannot end too early.
    return g_markerTaken.load() && ::GetTickCount() - g_markerTakenAt.load() >= CCallBackListForm::kArmingMs;
}

Batch::Batch(const std::vector<Process>& processes)
    : m_infos(processes.size()), m_entries(processes.size()), m_pointers(processes.size())
{
    for (size_t i = 0; i < processes.size(); ++i) {
        // wcsncpy writes no terminator when the path has 259 characters or more; the zeroed
        // structure supplies it. The three vectors got their full size beforehand and must not
        // grow, because the entries and pointers hold addresses of their elements.
        m_infos[i] = _PROCESS_INFO{};
        m_infos[i].ProcessId = processes[i].pid;
        wcsncpy(m_infos[i].ImagePath, processes[i].path.c_str(), 259);
        m_entries[i].ProcessInfo = &m_infos[i];
        m_entries[i].Deny = processes[i].deny;
        m_pointers[i] = &m_entries[i];
    }
}

std::vector<int> Batch::DenyBytes() const
{
    std::vector<int> bytes;
    // Reads the byte itself, not a bool, so a stored 2 is reported as 2.
    for (const _CHECK_LIST_ENTRY& entry : m_entries)
        bytes.push_back(*reinterpret_cast<const unsigned char*>(&entry.Deny));
    return bytes;
}

void Batch::SetDenyByte(size_t index, unsigned char value)
{
    *reinterpret_cast<unsigned char*>(&m_entries.at(index).Deny) = value;
}

MainWindow::MainWindow() : m_window(L"grey-list test main window"), m_scope(&m_wnd)
{
    m_wnd.Attach(m_window.get());
}

MainWindow::~MainWindow()
{
    // Runs before the members are destroyed, so m_wnd lets go of the handle while m_window still
    // holds it.
    m_wnd.Detach();
}

bool PumpUntil(const std::function<bool()>& condition, DWORD timeoutMs)
{
    const test_support::Deadline deadline(timeoutMs);
    for (;;) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        if (condition())
            return true;
        if (deadline.Passed())
            return false;
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
}

void PumpFor(DWORD ms)
{
    PumpUntil([] { return false; }, ms);
}

RunResult RunBridge(_CHECK_LIST_ENTRY** entries, unsigned long count, const std::function<void(HWND)>& drive,
                    RealTicks ticks, DWORD timeoutMs, Arming arming, WorkerHook workerHook)
{
    RunResult result;
    g_tickMode = ticks;
    g_realTicks = 0;
    CallArgs args{entries, count};
    DWORD workerId = 0;
    handles::UniqueKernelHandle worker(::CreateThread(nullptr, 0, &CallBridge, &args, CREATE_SUSPENDED, &workerId));
    if (!worker.get()) {
        ADD_FAILURE() << "CreateThread failed";
        return result;
    }
    UniqueHook hook(::SetWindowsHookExW(WH_GETMESSAGE, &WorkerGetMessageHook, nullptr, workerId));
    EXPECT_NE(nullptr, hook.get());
    ArmingWatch watch(workerId);
    UniqueHook own(workerHook.proc ? ::SetWindowsHookExW(workerHook.type, workerHook.proc, nullptr, workerId)
                                   : nullptr);
    ::ResumeThread(worker.get());

    auto finished = [&] { return ::WaitForSingleObject(worker.get(), 0) == WAIT_OBJECT_0; };
    HWND dialog = nullptr;
    PumpUntil(
        [&] {
            dialog = FindDialog(workerId);
            return (dialog && ::IsWindowVisible(dialog)) || finished();
        },
        timeoutMs);
    if (dialog && ::IsWindowVisible(dialog)) {
        result.sawWindow = true;
        if (arming == Arming::Wait && !PumpUntil([&] { return ArmingWatch::Armed() || finished(); }, timeoutMs))
            ADD_FAILURE() << "the prompt did not arm";
        drive(dialog);
    }

    result.returned = PumpUntil(
        [&] {
            if (FindDialog(workerId))
                result.sawWindow = true;
            return finished();
        },
        timeoutMs);
    if (!result.returned) {
        ADD_FAILURE() << "the callback did not return; closing the dialog";
        if (HWND open = FindDialog(workerId))
            ::PostMessageW(open, WM_COMMAND, IDOK, 0);
        if (!PumpUntil(finished, 5000)) {
            std::fprintf(stderr, "grey-list worker is stuck; ending the test program\n");
            ::ExitProcess(3);
        }
    }
    result.realTicks = g_realTicks.load();
    g_tickMode = RealTicks::Swallow;
    return result;
}

RunResult RunBridge(Batch& batch, const std::function<void(HWND)>& drive, RealTicks ticks, Arming arming)
{
    return RunBridge(batch.entries(), batch.count(), drive, ticks, 10000, arming);
}

HWND List(HWND dialog)
{
    return ::GetDlgItem(dialog, IDC_PROCESS_LIST);
}

int RowCount(HWND dialog)
{
    return static_cast<int>(::SendMessageW(List(dialog), LVM_GETITEMCOUNT, 0, 0));
}

std::wstring CellText(HWND dialog, int row, int column)
{
    return test_support::ListItemText(List(dialog), row, column);
}

bool IsTicked(HWND dialog, int row)
{
    const UINT state = static_cast<UINT>(
        ::SendMessageW(List(dialog), LVM_GETITEMSTATE, static_cast<WPARAM>(row), LVIS_STATEIMAGEMASK));
    // Bits 12 to 15 hold the state image index, 1 for an empty box and 2 for a ticked one: 0x2000
    // >> 12 is 2.
    return (state >> 12) == 2;
}

void SetTick(HWND dialog, int row, bool ticked)
{
    LVITEMW item{};
    item.stateMask = LVIS_STATEIMAGEMASK;
    item.state = INDEXTOSTATEIMAGEMASK(ticked ? 2 : 1);
    ::SendMessageW(List(dialog), LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

std::wstring SecondsText(HWND dialog)
{
    wchar_t buffer[32] = {};
    ::GetDlgItemTextW(dialog, IDC_SECONDS_LEFT, buffer, 32);
    return buffer;
}

// A sent message does not pass through the worker's queue, so the WH_GETMESSAGE hook neither
// counts nor swallows it. The call returns once the dialog has handled the tick.
void SendTimer(HWND dialog, UINT_PTR id)
{
    ::SendMessageW(dialog, WM_TIMER, id, 0);
}

}  // namespace greylist_test
