#include "modal_script.h"
#include "probe_dialogs.h"

#include <gtest/gtest.h>

using afx_test::BaseProbe;
using afx_test::DerivedProbe;
using afx_test::Log;
using afx_test::ModalScript;

namespace {

struct DispatchCase {
    const char* name;
    bool derived;
    UINT message;
    WPARAM wParam;
    std::vector<std::wstring> expected;
    LPARAM lParam = 0;
};

// Runs the cases on one open dialog of each class (opening one costs seconds
// under Xvfb without a window manager).
template <class Probe>
void CheckCases(const std::vector<const DispatchCase*>& cases)
{
    Probe dialog;
    std::vector<afx_test::Step> steps;
    for (const DispatchCase* c : cases)
        steps.push_back([&dialog, c] {
            Log().clear();
            ::SendMessageW(dialog.GetSafeHwnd(), c->message, c->wParam, c->lParam);
            EXPECT_EQ(c->expected, Log()) << c->name;
        });
    steps.push_back([&dialog] { dialog.EndDialog(IDOK); });
    EXPECT_EQ(IDOK, ModalScript::Run(dialog, steps));
}

TEST(MessageMap, DispatchWalksTheMapAndItsBaseMaps)
{
    const DispatchCase cases[] = {
        {"button in the base map", false, WM_COMMAND, MAKEWPARAM(IDC_TEST_BUTTON, BN_CLICKED), {L"Base::OnButton"}},
        {"derived entry shadows the base entry",
         true,
         WM_COMMAND,
         MAKEWPARAM(IDC_TEST_BUTTON, BN_CLICKED),
         {L"Derived::OnButton"}},
        {"other notification of the button", true, WM_COMMAND, MAKEWPARAM(IDC_TEST_BUTTON, BN_SETFOCUS), {}},
        {"command found in the base map",
         true,
         WM_COMMAND,
         MAKEWPARAM(ID_TEST_BASE_COMMAND, 0),
         {L"Base::OnBaseCommand"}},
        {"accelerator command", false, WM_COMMAND, MAKEWPARAM(ID_TEST_BASE_COMMAND, 1), {L"Base::OnBaseCommand"}},
        {"command no window handles goes to the application",
         true,
         WM_COMMAND,
         MAKEWPARAM(ID_TEST_APP_COMMAND, 0),
         {L"App::OnAppCommand"}},
        {"command nobody handles", true, WM_COMMAND, MAKEWPARAM(ID_TEST_UNHANDLED, 0), {}},
        {"timer in the base", false, WM_TIMER, 55, {L"Base::OnTimer 55"}},
        {"timer reaches the derived override", true, WM_TIMER, 55, {L"Derived::OnTimer 55"}},
        {"system command", true, WM_SYSCOMMAND, 0x10, {L"Base::OnSysCommand 16"}},
        // The typed entries take their arguments apart.
        {"size", false, WM_SIZE, SIZE_MINIMIZED, {L"Base::OnSize 1 300 200"}, MAKELPARAM(300, 200)},
        {"show", true, WM_SHOWWINDOW, FALSE, {L"Base::OnShowWindow 0 1"}, SW_PARENTCLOSING},
        {"activate", false, WM_ACTIVATE, MAKEWPARAM(WA_CLICKACTIVE, 1), {L"Base::OnActivate 2 1"}},
    };
    std::vector<const DispatchCase*> base;
    std::vector<const DispatchCase*> derived;
    for (const DispatchCase& c : cases)
        (c.derived ? derived : base).push_back(&c);
    CheckCases<BaseProbe>(base);
    CheckCases<DerivedProbe>(derived);
}

TEST(MessageMap, OkAndCancelCommandsReachTheVirtualHandlers)
{
    struct Case {
        WPARAM command;
        INT_PTR result;
        const wchar_t* handler;
    };
    const Case cases[] = {{IDOK, IDOK, L"Base::OnOK"}, {IDCANCEL, IDCANCEL, L"Base::OnCancel"}};
    for (const Case& c : cases) {
        DerivedProbe dialog;
        const INT_PTR result = ModalScript::Run(dialog, {[&] {
                                                    Log().clear();
                                                    dialog.PostMessage(WM_COMMAND, c.command, 0);
                                                }});
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(std::vector<std::wstring>{c.handler}, Log());
    }
}

TEST(MessageMap, QueryDragIconReturnsTheHandlersCursor)
{
    BaseProbe dialog;
    dialog.dragIcon = afx_test::App().LoadIcon(IDI_TEST_ICON);
    ASSERT_NE(nullptr, dialog.dragIcon);
    LRESULT answer = 0;
    ModalScript::Run(dialog, {
                                 [&] { answer = dialog.SendMessage(WM_QUERYDRAGICON); },
                                 [&] { dialog.EndDialog(IDOK); },
                             });
    EXPECT_EQ(reinterpret_cast<LRESULT>(dialog.dragIcon), answer);
}

TEST(MessageMap, PaintHandlerGetsAPaintContext)
{
    BaseProbe dialog;
    dialog.dragIcon = afx_test::App().LoadIcon(IDI_TEST_ICON);
    ModalScript::Run(dialog, {
                                 [&] {
                                     Log().clear();
                                     dialog.Invalidate();
                                     dialog.UpdateWindow();
                                 },
                                 [&] { dialog.EndDialog(IDOK); },
                             });
    ASSERT_GE(Log().size(), 2u);
    EXPECT_EQ(L"Base::OnPaint dc", Log()[0]);
    EXPECT_EQ(L"icon drawn", Log()[1]);
}

TEST(MessageMap, TimersSetOnTheWindowArriveAsWmTimer)
{
    DerivedProbe dialog;
    UINT_PTR created = 0;
    ModalScript::Run(dialog, {
                                 [&] {
                                     Log().clear();
                                     created = dialog.SetTimer(77, 10, nullptr);
                                 },
                                 afx_test::Step::Until([] { return !Log().empty(); }, 3000, "the first tick"),
                                 [&] {
                                     EXPECT_TRUE(dialog.KillTimer(77));
                                     EXPECT_EQ(L"Derived::OnTimer 77", Log().front());
                                     dialog.EndDialog(IDOK);
                                 },
                             });
    EXPECT_EQ(77u, created);
}

}  // namespace
