// The dialog class on its own, run modally on the test's thread. The ticks'
// way back is the bridge's to test (bridge_tests.cpp), and the columns'
// widths are tested here only.
#include "bridge_harness.h"
#include "vtable_slot.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

using afx_test::ModalScript;

using afx_test::SlotOf;

// Waits, inside the modal loop, until the prompt takes answers by its own
// clock; the watch must be made before the dialog runs.
afx_test::Step PastArming()
{
    return afx_test::Step::Until([] { return greylist_test::ArmingWatch::Armed(); }, 5000, "past the arming time");
}

std::vector<CheckProcessInfo> Records(std::initializer_list<std::pair<DWORD, bool>> rows)
{
    std::vector<CheckProcessInfo> records;
    for (const auto& row : rows) {
        CheckProcessInfo record;
        record.ProcessId = row.first;
        record.ImageName.Format(L"C:\\bin\\p%u.exe", static_cast<unsigned int>(row.first));
        record.Deny = row.second;
        records.push_back(record);
    }
    return records;
}

// Makes the list 454 pixels wide inside before the columns are laid out.
class WideListForm : public CCallBackListForm {
public:
    using CCallBackListForm::CCallBackListForm;
    int clientWidthAtFill = 0;

protected:
    BOOL OnInitDialog() override
    {
        HWND list = ::GetDlgItem(GetSafeHwnd(), IDC_PROCESS_LIST);
        RECT window{};
        RECT client{};
        ::GetWindowRect(list, &window);
        ::GetClientRect(list, &client);
        const int frame = (window.right - window.left) - client.right;
        ::SetWindowPos(list, nullptr, 0, 0, 454 + frame, window.bottom - window.top,
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        ::GetClientRect(list, &client);
        clientWidthAtFill = client.right;
        return CCallBackListForm::OnInitDialog();
    }
};

// CDialog's own names and slots are the framework's tests
// (afx/object_tests.cpp); the form's overrides keep those slots, as their
// `override` makes sure.
TEST(CallBackListForm, RuntimeClassAndItsNewVirtualSlot)
{
    EXPECT_STREQ("CCallBackListForm", RUNTIME_CLASS(CCallBackListForm)->m_lpszClassName);
    EXPECT_EQ(RUNTIME_CLASS(CDialog), RUNTIME_CLASS(CCallBackListForm)->m_pBaseClass);
    CCallBackListForm form({}, nullptr);
    EXPECT_EQ(RUNTIME_CLASS(CCallBackListForm), form.GetRuntimeClass());
    // Its one new virtual comes after all of CDialog's.
    EXPECT_EQ(8, SlotOf(&CCallBackListForm::OnTimer));
}

TEST(CallBackListForm, ColumnsAreTenthsOfTheListsClientWidth)
{
    WideListForm form(Records({{10, false}, {11, true}}), nullptr);
    greylist_test::ArmingWatch watch(::GetCurrentThreadId());
    int widths[3] = {};
    ModalScript::Run(form, {[&] {
                                HWND list = greylist_test::List(form.GetSafeHwnd());
                                for (int i = 0; i < 3; ++i)
                                    widths[i] = static_cast<int>(
                                        ::SendMessageW(list, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(i), 0));
                            },
                            PastArming(), [&] { form.PostMessage(WM_COMMAND, IDOK, 0); }});
    EXPECT_EQ(454, form.clientWidthAtFill);
    EXPECT_EQ(45, widths[0]);
    EXPECT_EQ(45, widths[1]);
    EXPECT_EQ(225, widths[2]);
}

}  // namespace
