// Calls the verdict callback the way the library does, on a thread of its
// own, while the test's main thread owns the main window and pumps messages.
#pragma once

#include "afx_attach.h"
#include "greylist.h"
#include "modal_script.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace greylist_test {

constexpr const wchar_t* kCaption = L"Greylisted process";

struct Process {
    DWORD pid;
    std::wstring path;
    bool deny;
};

// A batch laid out as the library hands it over.
class Batch {
public:
    explicit Batch(const std::vector<Process>& processes);
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    _CHECK_LIST_ENTRY** entries() { return m_pointers.empty() ? nullptr : m_pointers.data(); }
    unsigned long count() const { return static_cast<unsigned long>(m_pointers.size()); }
    // The raw Deny bytes, as the library would read them.
    std::vector<int> DenyBytes() const;
    void SetDenyByte(size_t index, unsigned char value);

private:
    std::vector<_PROCESS_INFO> m_infos;
    std::vector<_CHECK_LIST_ENTRY> m_entries;
    std::vector<_CHECK_LIST_ENTRY*> m_pointers;
};

// The test's main window: a plain window of this thread, as the application's.
class MainWindow {
public:
    MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;
    ~MainWindow();
    HWND get() const { return m_window.get(); }
    CWnd& wnd() { return m_wnd; }

private:
    afx_test::TestWindow m_window;
    test_support::AttachedWnd m_wnd;
    afx_test::MainWindowScope m_scope;
};

// What the worker thread's real countdown timer messages do.
enum class RealTicks { Swallow, Pass };
// Whether drive(dialog) waits until the prompt takes answers.
enum class Arming { Wait, DontWait };
// Brackets the prompt's own arming clock from outside the dialog, on the
// thread that runs it: the clock starts while the prompt handles its "shown"
// message, so after that message is taken from the queue and before a
// marker posted at that moment is. One watch at a time; RunBridge keeps one
// on its worker, so a drive reads it through the static members.
class ArmingWatch {
public:
    explicit ArmingWatch(DWORD threadId);
    ~ArmingWatch();
    ArmingWatch(const ArmingWatch&) = delete;
    ArmingWatch& operator=(const ArmingWatch&) = delete;

    // True once the "shown" message has been taken.
    static bool Shown();
    // Milliseconds from the taking of the "shown" message to `tick`: an
    // answer given at a tick where this is below the arming time came
    // within it (negative: before the prompt was shown at all).
    static long SinceShown(DWORD tick);
    // True once the prompt takes answers for certain.
    static bool Armed();

private:
    HHOOK m_hook;
};

// A hook of the test's on the worker thread, called before the harness's own.
struct WorkerHook {
    int type = 0;
    HOOKPROC proc = nullptr;
};

struct RunResult {
    bool returned = false;   // the callback returned within the bound
    bool sawWindow = false;  // a grey-list window appeared
    int realTicks = 0;       // countdown ticks the system timer delivered
};

// Runs GreyListCallBack(entries, count) on a worker thread. Once the dialog
// is visible (and, unless told otherwise, past its arming time),
// drive(dialog) runs on this thread; then this thread pumps until the
// callback has returned. Every wait is bounded.
RunResult RunBridge(_CHECK_LIST_ENTRY** entries, unsigned long count, const std::function<void(HWND)>& drive,
                    RealTicks ticks = RealTicks::Swallow, DWORD timeoutMs = 10000, Arming arming = Arming::Wait,
                    WorkerHook workerHook = {});
RunResult RunBridge(Batch& batch, const std::function<void(HWND)>& drive, RealTicks ticks = RealTicks::Swallow,
                    Arming arming = Arming::Wait);

// Pumps this thread for `ms`.
void PumpFor(DWORD ms);

// Pumps this thread's messages until the condition holds or the time is up.
bool PumpUntil(const std::function<bool()>& condition, DWORD timeoutMs);

// Reading and changing the dialog's list from the test thread.
HWND List(HWND dialog);
int RowCount(HWND dialog);
std::wstring CellText(HWND dialog, int row, int column);
bool IsTicked(HWND dialog, int row);
void SetTick(HWND dialog, int row, bool ticked);
std::wstring SecondsText(HWND dialog);
void SendTimer(HWND dialog, UINT_PTR id);

}  // namespace greylist_test
