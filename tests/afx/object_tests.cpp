#include "test_app.h"
#include "vtable_slot.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

struct KindCase {
    const char* name;
    const CObject* object;
    const CRuntimeClass* queried;
    bool expected;
};

class KindDialog : public CDialog {
public:
    KindDialog() : CDialog(1u) {}
};

TEST(RuntimeClass, IsDerivedFromFollowsTheBaseChain)
{
    KindDialog dialog;
    CListCtrl list;
    const KindCase cases[] = {
        {"dialog is a CDialog", &dialog, RUNTIME_CLASS(CDialog), true},
        {"dialog is a CWnd", &dialog, RUNTIME_CLASS(CWnd), true},
        {"dialog is a CCmdTarget", &dialog, RUNTIME_CLASS(CCmdTarget), true},
        {"dialog is a CObject", &dialog, RUNTIME_CLASS(CObject), true},
        {"dialog is no CListCtrl", &dialog, RUNTIME_CLASS(CListCtrl), false},
        {"dialog is no CWinApp", &dialog, RUNTIME_CLASS(CWinApp), false},
        {"list is a CWnd", &list, RUNTIME_CLASS(CWnd), true},
        {"list is no CDialog", &list, RUNTIME_CLASS(CDialog), false},
        {"app is a CWinAppEx", &afx_test::App(), RUNTIME_CLASS(CWinAppEx), true},
        {"app is a CWinThread", &afx_test::App(), RUNTIME_CLASS(CWinThread), true},
        {"app is no CWnd", &afx_test::App(), RUNTIME_CLASS(CWnd), false},
    };
    for (const KindCase& c : cases)
        EXPECT_EQ(c.expected, c.object->GetRuntimeClass()->IsDerivedFrom(c.queried) != FALSE) << c.name;
}

TEST(RuntimeClass, NamesAndBasesFormTheFrameworksHierarchy)
{
    struct Expected {
        const CRuntimeClass* cls;
        const char* name;
        const CRuntimeClass* base;
    };
    const Expected cases[] = {
        {RUNTIME_CLASS(CObject), "CObject", nullptr},
        {RUNTIME_CLASS(CCmdTarget), "CCmdTarget", RUNTIME_CLASS(CObject)},
        {RUNTIME_CLASS(CWnd), "CWnd", RUNTIME_CLASS(CCmdTarget)},
        {RUNTIME_CLASS(CDialog), "CDialog", RUNTIME_CLASS(CWnd)},
        {RUNTIME_CLASS(CListCtrl), "CListCtrl", RUNTIME_CLASS(CWnd)},
        {RUNTIME_CLASS(CWinThread), "CWinThread", RUNTIME_CLASS(CCmdTarget)},
        {RUNTIME_CLASS(CWinApp), "CWinApp", RUNTIME_CLASS(CWinThread)},
        {RUNTIME_CLASS(CWinAppEx), "CWinAppEx", RUNTIME_CLASS(CWinApp)},
    };
    for (const Expected& e : cases) {
        EXPECT_STREQ(e.name, e.cls->m_lpszClassName);
        EXPECT_EQ(e.base, e.cls->m_pBaseClass) << e.name;
    }
    KindDialog dialog;
    // Without DECLARE_DYNAMIC of its own the class reports its nearest base.
    EXPECT_EQ(RUNTIME_CLASS(CDialog), dialog.GetRuntimeClass());
}

using afx_test::SlotOf;

class SlotProbe : public CDialog {
public:
    SlotProbe() : CDialog(1u) {}
    static int MessageMapSlot() { return SlotOf(&SlotProbe::GetMessageMap); }
};

TEST(VirtualTable, CDialogSlotsComeInTheFrameworkOrder)
{
    EXPECT_EQ(0, SlotOf(&CObject::GetRuntimeClass));
    EXPECT_EQ(3, SlotProbe::MessageMapSlot());
    EXPECT_EQ(4, SlotOf(&CWnd::DoDataExchange));
    EXPECT_EQ(5, SlotOf(&CDialog::OnInitDialog));
    EXPECT_EQ(6, SlotOf(&CDialog::OnOK));
    EXPECT_EQ(7, SlotOf(&CDialog::OnCancel));
    // Handlers of CWnd are plain functions, so they add no slot.
    EXPECT_EQ(-1, SlotOf(&CWnd::OnTimer));
    EXPECT_EQ(-1, SlotOf(&CWnd::UpdateData));
}

TEST(Rect, WidthHeightAndConversions)
{
    CRect rect(10, 20, 464, 133);
    EXPECT_EQ(454, rect.Width());
    EXPECT_EQ(113, rect.Height());
    EXPECT_FALSE(rect.IsRectEmpty());
    RECT raw{1, 2, 3, 4};
    CRect copy(raw);
    EXPECT_TRUE(copy == raw);
    EXPECT_TRUE(CRect().IsRectEmpty());
    LPRECT pointer = rect;
    EXPECT_EQ(static_cast<RECT*>(&rect), pointer);
}

}  // namespace
