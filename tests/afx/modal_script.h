// Drives a modal dialog from its own thread: a thread timer's callback runs
// one step per tick inside the dialog's modal loop. Every run is bounded.
#pragma once

#include <afx.h>

#include "deadline.h"

#include <gtest/gtest.h>

#include <functional>
#include <type_traits>
#include <vector>

namespace afx_test {

// One action, or a condition that the script waits for (bounded).
struct Step {
    template <class F, class = std::enable_if_t<std::is_void<std::invoke_result_t<F&>>::value>>
    Step(F action)  // NOLINT: lambdas convert implicitly
        : run([action]() mutable {
              action();
              return true;
          })
    {
    }

    static Step Until(std::function<bool()> condition, DWORD timeoutMs = 3000, const char* what = "condition")
    {
        Step step;
        step.run = std::move(condition);
        step.timeoutMs = timeoutMs;
        step.what = what;
        return step;
    }

    std::function<bool()> run;
    DWORD timeoutMs = 0;
    const char* what = "";

private:
    Step() = default;
};

class ModalScript {
public:
    // Runs dialog.DoModal() while the steps execute, one per tick. A dialog
    // still open timeoutMs after the last step is ended with kTimedOut.
    static constexpr INT_PTR kTimedOut = -1000;

    static INT_PTR Run(CDialog& dialog, std::vector<Step> steps, DWORD timeoutMs = 5000)
    {
        ModalScript script(dialog, std::move(steps), timeoutMs);
        Current() = &script;
        const UINT_PTR timer = ::SetTimer(nullptr, 0, 10, &ModalScript::Tick);
        const INT_PTR result = dialog.DoModal();
        ::KillTimer(nullptr, timer);
        Current() = nullptr;
        // A tick already queued must not find a stale script.
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) {
        }
        EXPECT_EQ(script.m_next, script.m_steps.size()) << "the dialog closed before every step ran";
        return result;
    }

private:
    ModalScript(CDialog& dialog, std::vector<Step> steps, DWORD timeoutMs)
        : m_dialog(dialog), m_steps(std::move(steps)), m_timeoutMs(timeoutMs), m_deadline(StepLimit())
    {
    }

    // The current step's time, or the dialog's to close after the last.
    DWORD StepLimit() const { return m_next < m_steps.size() ? m_steps[m_next].timeoutMs : m_timeoutMs; }
    void NextStep()
    {
        ++m_next;
        m_deadline = test_support::Deadline(StepLimit());
    }

    static ModalScript*& Current()
    {
        static thread_local ModalScript* current = nullptr;
        return current;
    }

    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD)
    {
        ModalScript* self = Current();
        if (!self || self->m_busy || !self->m_dialog.GetSafeHwnd())
            return;
        self->m_busy = true;
        if (self->m_next < self->m_steps.size()) {
            Step& step = self->m_steps[self->m_next];
            if (step.run()) {
                self->NextStep();
            } else if (self->m_deadline.Passed()) {
                ADD_FAILURE() << "timed out waiting for " << step.what;
                self->NextStep();
            }
        } else if (self->m_deadline.Passed()) {
            ADD_FAILURE() << "the dialog did not close";
            self->m_dialog.EndDialog(static_cast<int>(kTimedOut));
        }
        self->m_busy = false;
    }

    CDialog& m_dialog;
    std::vector<Step> m_steps;
    size_t m_next = 0;
    DWORD m_timeoutMs;
    test_support::Deadline m_deadline;
    bool m_busy = false;
};

// A plain top-level window the test creates and destroys.
class TestWindow {
public:
    explicit TestWindow(const wchar_t* caption, DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE)
        : m_hWnd(::CreateWindowExW(0, L"Static", caption, style, 0, 0, 400, 300, nullptr, nullptr,
                                   ::GetModuleHandleW(nullptr), nullptr))
    {
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;
    ~TestWindow()
    {
        if (m_hWnd && ::IsWindow(m_hWnd))
            ::DestroyWindow(m_hWnd);
    }
    HWND get() const { return m_hWnd; }

private:
    HWND m_hWnd;
};

// Makes a window the application's main window for one scope.
class MainWindowScope {
public:
    explicit MainWindowScope(CWnd* pWnd) : m_saved(AfxGetApp()->m_pMainWnd.load()) { AfxGetApp()->m_pMainWnd = pWnd; }
    MainWindowScope(const MainWindowScope&) = delete;
    MainWindowScope& operator=(const MainWindowScope&) = delete;
    ~MainWindowScope() { AfxGetApp()->m_pMainWnd = m_saved; }

private:
    CWnd* m_saved;
};

}  // namespace afx_test
