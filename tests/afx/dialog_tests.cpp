#include "afx_attach.h"
#include "modal_script.h"
#include "probe_dialogs.h"

#include "list_view.h"

#include <gtest/gtest.h>

#include "unique_any.h"

using afx_test::BaseProbe;
using afx_test::Log;
using afx_test::ModalScript;
using afx_test::Step;
using afx_test::TestWindow;

namespace {

using afx_test::MainWindowScope;

struct ResultCase {
    const char* name;
    std::function<void(CDialog&)> close;
    INT_PTR expected;
};

TEST(DoModal, ResultOfEachWayOfClosing)
{
    const ResultCase cases[] = {
        {"OK command", [](CDialog& d) { d.PostMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0); }, IDOK},
        {"Cancel command", [](CDialog& d) { d.PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); },
         IDCANCEL},
        {"Escape key", [](CDialog&) { ::PostMessageW(::GetFocus(), WM_KEYDOWN, VK_ESCAPE, 0); }, IDCANCEL},
        {"Enter key presses the default button",
         [](CDialog&) { ::PostMessageW(::GetFocus(), WM_KEYDOWN, VK_RETURN, 0); }, IDOK},
        {"close box", [](CDialog& d) { d.PostMessage(WM_SYSCOMMAND, SC_CLOSE, 0); }, IDCANCEL},
        {"EndDialog with a value of its own", [](CDialog& d) { d.EndDialog(42); }, 42},
    };
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.name);
        BaseProbe dialog;
        const INT_PTR result = ModalScript::Run(dialog, {[&] { c.close(dialog); }});
        EXPECT_EQ(c.expected, result);
        EXPECT_TRUE(dialog.initialised);
        EXPECT_EQ(nullptr, dialog.GetSafeHwnd());
    }
}

TEST(DoModal, MissingTemplateGivesMinusOne)
{
    TestWindow owner(L"owner of a missing dialog");
    test_support::AttachedWnd parent;
    ASSERT_TRUE(parent.Attach(owner.get()));
    BaseProbe dialog(&parent, IDD_TEST_MISSING);
    EXPECT_EQ(-1, ModalScript::Run(dialog, {}));
    EXPECT_FALSE(dialog.initialised);
    EXPECT_TRUE(::IsWindowEnabled(owner.get()));
    parent.Detach();
}

TEST(DoModal, ShowsTheDialogAndFocusesTheFirstTabStop)
{
    BaseProbe dialog;
    bool visible = false;
    HWND focus = nullptr;
    ModalScript::Run(dialog, {[&] {
                         visible = dialog.IsWindowVisible() != FALSE;
                         focus = ::GetFocus();
                         dialog.EndDialog(IDOK);
                     }});
    EXPECT_TRUE(visible);
    EXPECT_NE(nullptr, focus);
}

struct OwnerCase {
    const char* name;
    bool passParent;
    bool ownerIsMainWindow;
    bool dialogIsMainWindow;
    bool ownerStartsEnabled;
    bool expectOwned;
    bool expectEnabledDuring;
};

TEST(DoModal, OwnerIsDisabledWhileTheDialogRuns)
{
    const OwnerCase cases[] = {
        {"given parent", true, false, false, true, true, false},
        {"given parent that was already disabled stays so", true, false, false, false, true, false},
        {"no parent: the application's main window", false, true, false, true, true, false},
        {"no parent, the dialog is the main window itself", false, false, true, true, false, true},
        {"no parent and no main window", false, false, false, true, false, true},
    };
    for (const OwnerCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestWindow owner(L"owner");
        test_support::AttachedWnd ownerWnd;
        ASSERT_TRUE(ownerWnd.Attach(owner.get()));
        ::EnableWindow(owner.get(), c.ownerStartsEnabled);
        BaseProbe dialog(c.passParent ? &ownerWnd : nullptr);
        MainWindowScope main(c.ownerIsMainWindow    ? static_cast<CWnd*>(&ownerWnd)
                             : c.dialogIsMainWindow ? static_cast<CWnd*>(&dialog)
                                                    : nullptr);
        HWND ownerDuring = nullptr;
        BOOL enabledDuring = FALSE;
        ModalScript::Run(dialog, {[&] {
                             ownerDuring = ::GetWindow(dialog.GetSafeHwnd(), GW_OWNER);
                             enabledDuring = ::IsWindowEnabled(owner.get());
                             dialog.EndDialog(IDOK);
                         }});
        EXPECT_EQ(c.expectOwned ? owner.get() : nullptr, ownerDuring);
        EXPECT_EQ(c.expectEnabledDuring, enabledDuring != FALSE);
        EXPECT_EQ(c.ownerStartsEnabled, ::IsWindowEnabled(owner.get()) != FALSE);
        ownerWnd.Detach();
    }
}

class ExchangeProbe : public CDialog {
public:
    explicit ExchangeProbe(UINT nIDTemplate = IDD_TEST_BASIC) : CDialog(nIDTemplate) {}
    CString m_text;
    CListCtrl m_list;

protected:
    void DoDataExchange(CDataExchange* pDX) override
    {
        CDialog::DoDataExchange(pDX);
        DDX_Text(pDX, IDC_TEST_EDIT, m_text);
        DDX_Control(pDX, IDC_TEST_LIST, m_list);
    }
};

TEST(DataExchange, BothDirections)
{
    struct Case {
        const char* name;
        const wchar_t* member;
        const wchar_t* typed;  // null: the operator types nothing
        const wchar_t* shownAtStart;
        const wchar_t* memberAfterOk;
    };
    const Case cases[] = {
        {"member to control, unchanged back", L"from the member", nullptr, L"from the member", L"from the member"},
        {"control to member", L"first", L"typed in", L"first", L"typed in"},
        {"empty both ways", L"", L"", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExchangeProbe dialog;
        dialog.m_text = c.member;
        CString shown;
        HWND listDuring = nullptr;
        ModalScript::Run(dialog, {[&] {
                             shown = test_support::DlgItemText(dialog, IDC_TEST_EDIT);
                             listDuring = dialog.m_list.GetSafeHwnd();
                             EXPECT_EQ(::GetDlgItem(dialog.GetSafeHwnd(), IDC_TEST_LIST), listDuring);
                             EXPECT_EQ(&dialog.m_list, CWnd::FromHandlePermanent(listDuring));
                             EXPECT_EQ(&dialog.m_list, dialog.GetDlgItem(IDC_TEST_LIST));
                             if (c.typed)
                                 dialog.SetDlgItemText(IDC_TEST_EDIT, c.typed);
                             dialog.PostMessage(WM_COMMAND, IDOK, 0);
                         }});
        EXPECT_STREQ(c.shownAtStart, shown);
        EXPECT_STREQ(c.memberAfterOk, dialog.m_text);
        EXPECT_NE(nullptr, listDuring);
        // The control went with the dialog, so the member let go of it.
        EXPECT_EQ(nullptr, dialog.m_list.GetSafeHwnd());
    }
}

TEST(DataExchange, MissingControlFailsTheExchange)
{
    ExchangeProbe dialog(IDD_TEST_NOLIST);
    dialog.m_text = L"still exchanged";
    BOOL toControls = TRUE;
    CString shown;
    ModalScript::Run(dialog, {[&] {
                         toControls = dialog.UpdateData(FALSE);
                         shown = test_support::DlgItemText(dialog, IDC_TEST_EDIT);
                         dialog.EndDialog(IDOK);
                     }});
    EXPECT_FALSE(toControls);
    EXPECT_STREQ(L"still exchanged", shown);
    EXPECT_EQ(nullptr, dialog.m_list.GetSafeHwnd());
}

TEST(DialogLookup, WindowLeadsBackToItsObject)
{
    BaseProbe dialog;
    CWnd* found = nullptr;
    LONG_PTR user = 0;
    ModalScript::Run(dialog, {[&] {
                         found = CWnd::FromHandlePermanent(dialog.GetSafeHwnd());
                         user = ::GetWindowLongPtrW(dialog.GetSafeHwnd(), DWLP_USER);
                         dialog.EndDialog(IDOK);
                     }});
    EXPECT_EQ(&dialog, found);
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(&dialog), user);
    TestWindow plain(L"plain");
    EXPECT_EQ(nullptr, CWnd::FromHandlePermanent(plain.get()));
}

struct MainCase {
    const char* name;
    bool dialogWindow;  // else a plain window attached to a CWnd
    bool isMain;
};

TEST(MainWindow, PointerIsClearedWhenTheMainWindowIsDestroyed)
{
    const MainCase cases[] = {
        {"dialog as the main window", true, true},
        {"plain window as the main window", false, true},
        {"dialog that is not the main window", true, false},
        {"plain window that is not the main window", false, false},
    };
    for (const MainCase& c : cases) {
        SCOPED_TRACE(c.name);
        CWnd other;
        if (c.dialogWindow) {
            BaseProbe dialog;
            MainWindowScope main(c.isMain ? static_cast<CWnd*>(&dialog) : &other);
            CWnd* during = nullptr;
            ModalScript::Run(dialog, {[&] {
                                 during = afx_test::App().GetMainWnd();
                                 dialog.EndDialog(IDOK);
                             }});
            EXPECT_EQ(c.isMain ? static_cast<CWnd*>(&dialog) : &other, during);
            EXPECT_EQ(c.isMain ? nullptr : &other, afx_test::App().GetMainWnd());
        } else {
            TestWindow window(L"main");
            test_support::AttachedWnd wnd;
            ASSERT_TRUE(wnd.Attach(window.get()));
            MainWindowScope main(c.isMain ? &wnd : &other);
            ::DestroyWindow(window.get());
            EXPECT_EQ(c.isMain ? nullptr : &other, afx_test::App().GetMainWnd());
            EXPECT_EQ(nullptr, wnd.GetSafeHwnd());
        }
    }
}

DWORD WINAPI ReadMainWindow(void* seen)
{
    *static_cast<CWnd**>(seen) = AfxGetApp()->GetMainWnd();
    return 0;
}

TEST(MainWindow, ReadFromAnotherThread)
{
    CWnd wnd;
    MainWindowScope main(&wnd);
    CWnd* seen = nullptr;
    handles::UniqueKernelHandle thread(::CreateThread(nullptr, 0, &ReadMainWindow, &seen, 0, nullptr));
    ASSERT_NE(nullptr, thread.get());
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(thread.get(), 5000));
    EXPECT_EQ(&wnd, seen);
}

TEST(WindowWrappers, TextItemsIconsAndSystemMenu)
{
    BaseProbe dialog;
    ModalScript::Run(dialog, {[&] {
                         dialog.SetWindowText(L"renamed");
                         const CString caption = test_support::WindowText(dialog.GetSafeHwnd());
                         EXPECT_STREQ(L"renamed", caption);
                         EXPECT_EQ(7, dialog.GetWindowTextLength());

                         CWnd* label = dialog.GetDlgItem(IDC_TEST_STATIC);
                         ASSERT_NE(nullptr, label);
                         EXPECT_EQ(label, dialog.GetDlgItem(IDC_TEST_STATIC));
                         EXPECT_EQ(IDC_TEST_STATIC, label->GetDlgCtrlID());
                         label->SetWindowText(L"Status: set");
                         const CString labelText = test_support::DlgItemText(dialog, IDC_TEST_STATIC);
                         EXPECT_STREQ(L"Status: set", labelText);
                         EXPECT_EQ(nullptr, dialog.GetDlgItem(12345));

                         HICON icon = afx_test::App().LoadIcon(IDI_TEST_ICON);
                         ASSERT_NE(nullptr, icon);
                         dialog.SetIcon(icon, TRUE);
                         dialog.SetIcon(icon, FALSE);
                         EXPECT_EQ(icon, dialog.GetIcon(TRUE));
                         EXPECT_EQ(icon, dialog.GetIcon(FALSE));
                         EXPECT_FALSE(dialog.IsIconic());

                         CMenu* menu = dialog.GetSystemMenu(FALSE);
                         ASSERT_NE(nullptr, menu);
                         EXPECT_EQ(menu, dialog.GetSystemMenu(FALSE));
                         const int before = menu->GetMenuItemCount();
                         EXPECT_TRUE(menu->AppendMenu(MF_SEPARATOR));
                         EXPECT_TRUE(menu->AppendMenu(MF_STRING, 16, L"&About..."));
                         EXPECT_EQ(before + 2, menu->GetMenuItemCount());
                         EXPECT_EQ(16u, menu->GetMenuItemID(before + 1));
                         EXPECT_EQ(nullptr, dialog.GetSystemMenu(TRUE));

                         CRect client;
                         dialog.GetClientRect(&client);
                         EXPECT_GT(client.Width(), 0);
                         EXPECT_TRUE(dialog.EnableWindow(FALSE) == FALSE);
                         EXPECT_FALSE(dialog.IsWindowEnabled());
                         dialog.EnableWindow(TRUE);
                         dialog.EndDialog(IDOK);
                     }});
}

TEST(ListCtrl, ColumnsRowsTextAndChecks)
{
    using test_support::ListColumnWidth;
    using test_support::ListExtendedStyle;
    using test_support::ListItemText;
    ExchangeProbe dialog;
    ModalScript::Run(dialog, {[&] {
                         CListCtrl& list = dialog.m_list;
                         ASSERT_NE(nullptr, list.GetSafeHwnd());
                         const DWORD before = ListExtendedStyle(list);
                         EXPECT_EQ(before,
                                   list.SetExtendedStyle(LVS_EX_CHECKBOXES | LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT));
                         EXPECT_EQ(static_cast<DWORD>(LVS_EX_CHECKBOXES | LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT),
                                   ListExtendedStyle(list));

                         EXPECT_EQ(0, list.InsertColumn(0, L"A", LVCFMT_LEFT, 40));
                         EXPECT_EQ(1, list.InsertColumn(1, L"B", LVCFMT_LEFT, 60));
                         EXPECT_EQ(40, ListColumnWidth(list, 0));
                         EXPECT_EQ(60, ListColumnWidth(list, 1));

                         LVITEMW item{};
                         item.mask = LVIF_TEXT | LVIF_PARAM;
                         item.iItem = 0;
                         item.pszText = const_cast<LPWSTR>(L"first");
                         EXPECT_EQ(0, list.InsertItem(&item));
                         item.iItem = 1;
                         item.pszText = const_cast<LPWSTR>(L"second");
                         EXPECT_EQ(1, list.InsertItem(&item));
                         EXPECT_EQ(2, list.GetItemCount());

                         const std::wstring longText(700, L'z');
                         EXPECT_TRUE(list.SetItemText(1, 1, longText.c_str()));
                         EXPECT_EQ(L"first", ListItemText(list, 0, 0));
                         EXPECT_EQ(longText, ListItemText(list, 1, 1));
                         EXPECT_EQ(L"", ListItemText(list, 0, 1));

                         EXPECT_FALSE(list.GetCheck(0));
                         EXPECT_TRUE(list.SetCheck(1, TRUE));
                         EXPECT_TRUE(list.GetCheck(1));
                         EXPECT_FALSE(list.GetCheck(0));
                         list.SetCheck(1, FALSE);
                         EXPECT_FALSE(list.GetCheck(1));
                         dialog.EndDialog(IDOK);
                     }});
}

}  // namespace

TEST(MainWindow, HandleForOtherThreadsFollowsTheWindow)
{
    TestWindow window(L"main");
    test_support::AttachedWnd wnd;
    ASSERT_TRUE(wnd.Attach(window.get()));
    MainWindowScope main(&wnd);
    EXPECT_EQ(window.get(), afx_test::App().GetMainWndHandle());
    ::DestroyWindow(window.get());
    EXPECT_EQ(nullptr, afx_test::App().GetMainWndHandle());
}

// The tests' windows are unmanaged (no window manager moves them), so the
// place read back is the one the framework chose.
TEST(DoModal, DialogPlacedAtTheOriginIsCentred)
{
    BaseProbe dialog;
    RECT rc = {};
    ModalScript::Run(dialog, {[&] {
                         ::GetWindowRect(dialog.GetSafeHwnd(), &rc);
                         dialog.EndDialog(IDOK);
                     }});
    RECT work = {};
    ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    EXPECT_NEAR((work.left + work.right) / 2, (rc.left + rc.right) / 2, 1);
    EXPECT_NEAR((work.top + work.bottom) / 2, (rc.top + rc.bottom) / 2, 1);
}
