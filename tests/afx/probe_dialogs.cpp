#include "probe_dialogs.h"

namespace afx_test {

BEGIN_MESSAGE_MAP(BaseProbe, CDialog)
    ON_BN_CLICKED(IDC_TEST_BUTTON, &BaseProbe::OnButton)
    ON_COMMAND(ID_TEST_BASE_COMMAND, &BaseProbe::OnBaseCommand)
    ON_WM_TIMER()
    ON_WM_SYSCOMMAND()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_WM_SIZE()
    ON_WM_SHOWWINDOW()
    ON_WM_ACTIVATE()
END_MESSAGE_MAP()

BEGIN_MESSAGE_MAP(DerivedProbe, BaseProbe)
    ON_BN_CLICKED(IDC_TEST_BUTTON, &DerivedProbe::OnDerivedButton)
END_MESSAGE_MAP()

}  // namespace afx_test
