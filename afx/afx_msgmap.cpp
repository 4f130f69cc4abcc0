#include "afx_msgmap.h"

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap()
{
    static const AFX_MSGMAP messageMap = {nullptr, &CCmdTarget::afxDispatch};
    return &messageMap;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const
{
    return GetThisMessageMap();
}

BOOL CCmdTarget::afxDispatch(CCmdTarget*, UINT, WPARAM, LPARAM, LRESULT*)
{
    return FALSE;
}

BOOL CCmdTarget::DispatchToMaps(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    for (const AFX_MSGMAP* map = GetMessageMap(); map; map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        if (map->pfnDispatch && map->pfnDispatch(this, message, wParam, lParam, result))
            return TRUE;
    }
    return FALSE;
}
