// Must not compile: the handler's signature is not the one its entry states.
// The test expects the entry's own message in the compiler's output.
#include <afx.h>

class CWrongHandler : public CDialog {
public:
    CWrongHandler() : CDialog(1u) {}

protected:
    void OnClicked(int) {}
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(CWrongHandler, CDialog)
    ON_BN_CLICKED(1, &CWrongHandler::OnClicked)
END_MESSAGE_MAP()
