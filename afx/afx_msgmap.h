// Message maps: each class's map is one dispatch function (an if-chain built
// by the ON_ macros) plus a link to its base class's map.
#pragma once

#include "afx_object.h"

#include <type_traits>

class CCmdTarget;

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    BOOL (*pfnDispatch)(CCmdTarget* target, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
};

class CCmdTarget : public CObject {
    DECLARE_DYNAMIC(CCmdTarget)
public:
    // Offers a message to this object's map and then to each base map;
    // TRUE once an entry has taken it.
    BOOL DispatchToMaps(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

protected:
    CCmdTarget() = default;
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;

private:
    static BOOL afxDispatch(CCmdTarget*, UINT, WPARAM, LPARAM, LRESULT*);
};

#define DECLARE_MESSAGE_MAP()                         \
protected:                                            \
    static const AFX_MSGMAP* GetThisMessageMap();     \
    const AFX_MSGMAP* GetMessageMap() const override; \
    static BOOL afxDispatch(CCmdTarget*, UINT, WPARAM, LPARAM, LRESULT*);

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                             \
    const AFX_MSGMAP* theClass::GetMessageMap() const                                                      \
    {                                                                                                      \
        return GetThisMessageMap();                                                                        \
    }                                                                                                      \
    const AFX_MSGMAP* theClass::GetThisMessageMap()                                                        \
    {                                                                                                      \
        static const AFX_MSGMAP messageMap = {&baseClass::GetThisMessageMap, &theClass::afxDispatch};      \
        return &messageMap;                                                                                \
    }                                                                                                      \
    BOOL theClass::afxDispatch(CCmdTarget* afxTarget, UINT afxMessage, WPARAM afxWParam, LPARAM afxLParam, \
                               LRESULT* afxResult)                                                         \
    {                                                                                                      \
        using afxThisClass [[maybe_unused]] = theClass;                                                    \
        /* NOLINTNEXTLINE(bugprone-macro-parentheses): a type name, not an expression */                   \
        theClass* const afxThis = static_cast<theClass*>(afxTarget);                                       \
        (void)afxThis;                                                                                     \
        (void)afxMessage;                                                                                  \
        (void)afxWParam;                                                                                   \
        (void)afxLParam;                                                                                   \
        (void)afxResult;

#define END_MESSAGE_MAP() \
    return FALSE;         \
    }

// Each entry states its handler's signature, so that a handler of another
// shape fails here with this text rather than deep inside the expansion.
#define AFX_HANDLER_TYPE(memberFn, signature, entry)                         \
    static_assert(std::is_convertible<decltype(memberFn), signature>::value, \
                  entry " wants a handler of this class declared as " #signature)

// Menu items and accelerators (codes 0 and 1), and so button clicks too.
#define ON_COMMAND(id, memberFn)                                                                            \
    AFX_HANDLER_TYPE(memberFn, void (afxThisClass::*)(), "ON_COMMAND");                                     \
    if (afxMessage == WM_COMMAND && LOWORD(afxWParam) == static_cast<WORD>(id) && HIWORD(afxWParam) <= 1) { \
        (afxThis->*(memberFn))();                                                                           \
        *afxResult = 0;                                                                                     \
        return TRUE;                                                                                        \
    }

#define ON_BN_CLICKED(id, memberFn)                                                                                  \
    AFX_HANDLER_TYPE(memberFn, void (afxThisClass::*)(), "ON_BN_CLICKED");                                           \
    if (afxMessage == WM_COMMAND && LOWORD(afxWParam) == static_cast<WORD>(id) && HIWORD(afxWParam) == BN_CLICKED) { \
        (afxThis->*(memberFn))();                                                                                    \
        *afxResult = 0;                                                                                              \
        return TRUE;                                                                                                 \
    }

// Called by name, so a virtual OnTimer is reached through the table.
#define ON_WM_TIMER()                                                                          \
    AFX_HANDLER_TYPE(&afxThisClass::OnTimer, void (afxThisClass::*)(UINT_PTR), "ON_WM_TIMER"); \
    if (afxMessage == WM_TIMER) {                                                              \
        afxThis->OnTimer(static_cast<UINT_PTR>(afxWParam));                                    \
        *afxResult = 0;                                                                        \
        return TRUE;                                                                           \
    }

// WM_SIZE: the kind of change (SIZE_MINIMIZED...) and the new client size.
#define ON_WM_SIZE()                                                                               \
    AFX_HANDLER_TYPE(&afxThisClass::OnSize, void (afxThisClass::*)(UINT, int, int), "ON_WM_SIZE"); \
    if (afxMessage == WM_SIZE) {                                                                   \
        afxThis->OnSize(static_cast<UINT>(afxWParam), static_cast<short>(LOWORD(afxLParam)),       \
                        static_cast<short>(HIWORD(afxLParam)));                                    \
        *afxResult = 0;                                                                            \
        return TRUE;                                                                               \
    }

// WM_SHOWWINDOW: shown or hidden, and why (SW_PARENTCLOSING...; 0 for ShowWindow).
#define ON_WM_SHOWWINDOW()                                                                                 \
    AFX_HANDLER_TYPE(&afxThisClass::OnShowWindow, void (afxThisClass::*)(BOOL, UINT), "ON_WM_SHOWWINDOW"); \
    if (afxMessage == WM_SHOWWINDOW) {                                                                     \
        afxThis->OnShowWindow(static_cast<BOOL>(afxWParam), static_cast<UINT>(afxLParam));                 \
        *afxResult = 0;                                                                                    \
        return TRUE;                                                                                       \
    }

// WM_ACTIVATE: WA_INACTIVE, WA_ACTIVE or WA_CLICKACTIVE, the window on the
// other side of the change (null when it has no object here), minimised.
#define ON_WM_ACTIVATE()                                                                                      \
    AFX_HANDLER_TYPE(&afxThisClass::OnActivate, void (afxThisClass::*)(UINT, CWnd*, BOOL), "ON_WM_ACTIVATE"); \
    if (afxMessage == WM_ACTIVATE) {                                                                          \
        afxThis->OnActivate(LOWORD(afxWParam), CWnd::FromHandlePermanent(reinterpret_cast<HWND>(afxLParam)),  \
                            HIWORD(afxWParam) != 0);                                                          \
        *afxResult = 0;                                                                                       \
        return TRUE;                                                                                          \
    }

#define ON_WM_SYSCOMMAND()                                                                                   \
    AFX_HANDLER_TYPE(&afxThisClass::OnSysCommand, void (afxThisClass::*)(UINT, LPARAM), "ON_WM_SYSCOMMAND"); \
    if (afxMessage == WM_SYSCOMMAND) {                                                                       \
        afxThis->OnSysCommand(static_cast<UINT>(afxWParam), afxLParam);                                      \
        *afxResult = 0;                                                                                      \
        return TRUE;                                                                                         \
    }

#define ON_WM_PAINT()                                                                  \
    AFX_HANDLER_TYPE(&afxThisClass::OnPaint, void (afxThisClass::*)(), "ON_WM_PAINT"); \
    if (afxMessage == WM_PAINT) {                                                      \
        afxThis->OnPaint();                                                            \
        *afxResult = 0;                                                                \
        return TRUE;                                                                   \
    }

#define ON_WM_QUERYDRAGICON()                                                                             \
    AFX_HANDLER_TYPE(&afxThisClass::OnQueryDragIcon, HCURSOR (afxThisClass::*)(), "ON_WM_QUERYDRAGICON"); \
    if (afxMessage == WM_QUERYDRAGICON) {                                                                 \
        *afxResult = reinterpret_cast<LRESULT>(afxThis->OnQueryDragIcon());                               \
        return TRUE;                                                                                      \
    }

#define ON_MESSAGE(message, memberFn)                                                    \
    AFX_HANDLER_TYPE(memberFn, LRESULT (afxThisClass::*)(WPARAM, LPARAM), "ON_MESSAGE"); \
    if (afxMessage == static_cast<UINT>(message)) {                                      \
        *afxResult = (afxThis->*(memberFn))(afxWParam, afxLParam);                       \
        return TRUE;                                                                     \
    }

// A message from RegisterWindowMessage, read from the variable when it arrives.
#define ON_REGISTERED_MESSAGE(messageVariable, memberFn)                                            \
    AFX_HANDLER_TYPE(memberFn, LRESULT (afxThisClass::*)(WPARAM, LPARAM), "ON_REGISTERED_MESSAGE"); \
    if (afxMessage != 0 && afxMessage == (messageVariable)) {                                       \
        *afxResult = (afxThis->*(memberFn))(afxWParam, afxLParam);                                  \
        return TRUE;                                                                                \
    }

// WM_NOTIFY from control `id` with code `notifyCode`.
#define ON_NOTIFY(notifyCode, id, memberFn)                                                                          \
    AFX_HANDLER_TYPE(memberFn, void (afxThisClass::*)(NMHDR*, LRESULT*), "ON_NOTIFY");                               \
    if (afxMessage == WM_NOTIFY && reinterpret_cast<const NMHDR*>(afxLParam)->idFrom == static_cast<UINT_PTR>(id) && \
        reinterpret_cast<const NMHDR*>(afxLParam)->code == static_cast<UINT>(notifyCode)) {                          \
        *afxResult = 0;                                                                                              \
        (afxThis->*(memberFn))(reinterpret_cast<NMHDR*>(afxLParam), afxResult);                                      \
        return TRUE;                                                                                                 \
    }
