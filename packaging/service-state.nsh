; The driver service's state as the service manager reports it, read
; without ostrel.dll: for the checks made before anything changes, and the
; one wait for a state.
;
; Included with UN "" in the installer, "un." in the uninstaller; called
; through the macros at the end.

; The states beside the service manager's.
!define KORVEL_SERVICE_MISSING 0
!define KORVEL_SERVICE_UNREADABLE -1

!macro KorvelServiceFunctions UN
; Pops the service's dwCurrentState (SERVICE_STOPPED, SERVICE_RUNNING, ...),
; KORVEL_SERVICE_MISSING when it is not installed, KORVEL_SERVICE_UNREADABLE
; when it cannot be read; then its accepted controls, or the error when it
; cannot be read.
Function ${UN}KorvelServiceState
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $3 ${KORVEL_SERVICE_UNREADABLE}
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_CONNECT}) p .r0 ?e'
  Pop $4
  ${If} $0 P<> 0
    System::Call 'advapi32::OpenServiceW(p r0, w "${KORVEL_SERVICE}", i ${SERVICE_QUERY_STATUS}) p .r1 ?e'
    Pop $4
    ${If} $1 P<> 0
      System::Alloc ${KORVEL_SERVICE_STATUS_SIZE}
      Pop $2
      System::Call 'advapi32::QueryServiceStatus(p r1, p r2) i .r3 ?e'
      Pop $4
      ${If} $3 <> 0
        ; dwServiceType, dwCurrentState, dwControlsAccepted
        System::Call '*$2(&i4, i .r3, i .r4)'
      ${Else}
        StrCpy $3 ${KORVEL_SERVICE_UNREADABLE}
      ${EndIf}
      System::Free $2
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${ElseIf} $4 = ${ERROR_SERVICE_DOES_NOT_EXIST}
      StrCpy $3 ${KORVEL_SERVICE_MISSING}
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
  StrCpy $0 $3
  StrCpy $1 $4
  Pop $4
  Pop $3
  Pop $2
  ; The stack: the caller's $0, then $1. The answers go in their place.
  Exch $1    ; the controls or error, $1 back
  Exch
  Exch $0    ; the state on top, $0 back
FunctionEnd

!macroend

!macro KorvelServiceState STATE CONTROLS_OR_ERROR
  !insertmacro KorvelCall KorvelServiceState
  Pop ${STATE}
  Pop ${CONTROLS_OR_ERROR}
!macroend

!macro KorvelWaitService REACHED STATE
  Push "${STATE}"
  !insertmacro KorvelCall KorvelWaitService
  Pop ${REACHED}
!macroend

; Pushed a state: waits up to 30 s for the driver service to reach it.
; Pops 1 when it did, else 0. Only the installer waits.
Function KorvelWaitService
  Exch $0
  Push $1
  Push $2
  Push $3
  StrCpy $1 0
  ${Do}
    !insertmacro KorvelServiceState $2 $3
    ${If} $2 = $0
      ${Break}
    ${EndIf}
    Sleep 100
    IntOp $1 $1 + 1
  ${LoopUntil} $1 >= 300
  ${If} $2 = $0
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd
