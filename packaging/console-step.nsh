; A KorvelGUI.exe of the install that is to be removed or replaced must not
; go on running from under it. The steps are apart so that whatever can
; refuse is checked before a console is closed: first the consoles are
; counted (one in another session cannot be closed from here, which is said
; at once), then the caller checks the rest, and only then is the operator
; asked and the console closed (as any close does, it answers an open prompt
; with its ticks and ends monitoring). Silently it is closed.
;
; Included with UN "" in the installer, "un." in the uninstaller; called
; through the macros at the end.

Var KorvelConsoles   ; consoles of the install in this session
Var KorvelMonitoring ; 1 when a monitoring run held the gate as they closed
Var KorvelClosed     ; 1 once this run closed a console

; The names a monitoring run's claim may take, as ostrel.dll makes them:
; KORVEL_CLAIM and KORVEL_CLAIM_NAMES come from config.nsh.

!macro KorvelConsoleFunctions UN

; Pushed a process id, pops the full path of its image ("" when unknown).
Function ${UN}KorvelImageOf
  Exch $0
  Push $1
  Push $2
  System::Call 'kernel32::OpenProcess(i ${PROCESS_QUERY_LIMITED_INFORMATION}, i 0, i r0) p .r1'
  StrCpy $0 ""
  ${If} $1 P<> 0
    System::Call 'kernel32::QueryFullProcessImageNameW(p r1, i 0, w .r0, *i ${NSIS_MAX_STRLEN}) i .r2'
    ${If} $2 = 0
      StrCpy $0 ""
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r1)'
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Pushed the console's full path: pops how many processes of this session
; run it (-1 when the processes cannot be listed), then how many of other
; sessions.
Function ${UN}KorvelCountConsoles
  Exch $6
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $7
  Push $8
  StrCpy $7 0 ; this session's
  StrCpy $8 0 ; other sessions'
  System::Call 'kernel32::GetCurrentProcessId() i .r5'
  System::Call 'kernel32::ProcessIdToSessionId(i r5, *i 0 r5)'
  System::Alloc 32768
  Pop $0
  System::Call 'kernel32::K32EnumProcesses(p r0, i 32768, *i .r1) i .r2'
  ${If} $2 = 0
    StrCpy $7 -1
  ${Else}
    IntOp $1 $1 / 4
    StrCpy $2 0
    ${While} $2 < $1
      IntOp $3 $2 * 4
      IntOp $3 $0 + $3
      System::Call '*$3(i .r4)'
      !insertmacro KorvelImageOf $3 $4
      ${If} $3 == $6
        StrCpy $3 -1
        System::Call 'kernel32::ProcessIdToSessionId(i r4, *i -1 r3)'
        ${If} $3 = $5
          IntOp $7 $7 + 1
        ${Else}
          IntOp $8 $8 + 1
        ${EndIf}
      ${EndIf}
      IntOp $2 $2 + 1
    ${EndWhile}
  ${EndIf}
  System::Free $0
  StrCpy $6 $8
  Pop $8
  StrCpy $0 $7
  Pop $7
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  ; The stack: the caller's $6, then $0. The answers go in their place.
  Exch $0    ; this session's count on top, $0 back
  Exch
  Exch $6    ; other sessions' count, $6 back
  Exch       ; this session's count on top
FunctionEnd

; Pushed the console's full path: posts WM_CLOSE to each main window of a
; process that runs it, as closing the window does.
Function ${UN}KorvelCloseConsoles
  Exch $2
  Push $0
  Push $1
  StrCpy $0 0
  ${Do}
    FindWindow $0 "#32770" "KorvelGUI" 0 $0
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    !insertmacro KorvelImageOf $1 $1
    ${If} $1 == $2
      System::Call 'user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0)'
    ${EndIf}
  ${Loop}
  Pop $1
  Pop $0
  Pop $2
FunctionEnd

; Pops 1 when a monitoring run claims the gate, else 0. ostrel.dll
; (gate_claim.cpp) claims it under the first free one of KORVEL_CLAIM_NAMES
; names: KORVEL_CLAIM, then KORVEL_CLAIM-2 and on. A name someone else made
; is passed over, so only a mutex owned by SYSTEM or Administrators, which
; only a monitor can make, is a claim.
Function ${UN}KorvelGateClaimed
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $5 0
  ${For} $1 1 ${KORVEL_CLAIM_NAMES}
    ${If} $1 = 1
      StrCpy $2 "${KORVEL_CLAIM}"
    ${Else}
      StrCpy $2 "${KORVEL_CLAIM}-$1"
    ${EndIf}
    !define /redef /math _KORVEL_CLAIM_ACCESS ${SYNCHRONIZE} | ${READ_CONTROL}
    System::Call 'kernel32::OpenMutexW(i ${_KORVEL_CLAIM_ACCESS}, i 0, w r2) p .r0'
    !undef _KORVEL_CLAIM_ACCESS
    ${If} $0 P<> 0
      System::Call 'advapi32::GetSecurityInfo(p r0, i ${SE_KERNEL_OBJECT}, i ${OWNER_SECURITY_INFORMATION}, *p .r2, p 0, p 0, p 0, *p .r3) i .r4'
      ${If} $4 = ${ERROR_SUCCESS}
        System::Call 'advapi32::IsWellKnownSid(p r2, i ${WinLocalSystemSid}) i .r4'
        ${If} $4 = 0
          System::Call 'advapi32::IsWellKnownSid(p r2, i ${WinBuiltinAdministratorsSid}) i .r4'
        ${EndIf}
        ${If} $4 <> 0
          StrCpy $5 1
        ${EndIf}
        System::Call 'kernel32::LocalFree(p r3)'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
  ${Next}
  StrCpy $0 $5
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Pushed the install folder: counts its consoles into $KorvelConsoles. Pops
; "" to go on, else the exit code to end with, the reason said.
Function ${UN}KorvelConsolesCheck
  Exch $0
  Push $1
  Push $2
  !insertmacro KorvelCountConsoles $1 $2 "$0\KorvelGUI.exe"
  StrCpy $0 ""
  StrCpy $KorvelConsoles $1
  ${If} $1 < 0
    StrCpy $KorvelConsoles 0
    StrCpy $0 ${KORVEL_EXIT_REFUSED}
    !insertmacro KorvelSay "The running programs could not be listed, so it is not known whether KorvelGUI runs from this install. Nothing was changed."
  ${ElseIf} $2 > 0
    StrCpy $0 ${KORVEL_EXIT_REFUSED}
    !insertmacro KorvelSay "KorvelGUI is running from this install in another session (another user, or a remote desktop), where it cannot be closed from here. Nothing was changed: close it in that session, then run this again."
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Pushed the install folder, then what is to be done to it ("uninstalled",
; "replaced"): asks, then closes the consoles counted. Pops "" when none
; runs any more, else the exit code to end with (1 cancelled, 2 not
; closed).
Function ${UN}KorvelConsolesClose
  Exch $1 ; what is to be done
  Exch
  Exch $2 ; the folder
  Push $0
  Push $3
  Push $4
  StrCpy $4 ""
  ${If} $KorvelConsoles > 0
    !insertmacro KorvelBox $3 ${KORVEL_BOX_ASK} "KorvelGUI is running from this install, which is to be $1.$\n$\nOK closes it: as on any close, an open Greylisted process prompt is answered as its ticks stand, and monitoring ends. Cancel stops here and changes nothing." ${IDOK}
    ${If} $3 <> ${IDOK}
      !insertmacro KorvelLog "Cancelled at the question to close KorvelGUI: nothing was changed"
      StrCpy $4 ${KORVEL_EXIT_CANCELLED}
      Goto done
    ${EndIf}
    ; Whether a monitoring run holds the gate: it ends with the console.
    !insertmacro KorvelGateClaimed $KorvelMonitoring
    DetailPrint "Closing KorvelGUI"
    StrCpy $KorvelClosed 1
    StrCpy $0 0
    ${Do}
      ; Again every 2 s, for a console that had no window yet.
      IntOp $3 $0 % 8
      ${If} $3 = 0
        !insertmacro KorvelCloseConsoles "$2\KorvelGUI.exe"
      ${EndIf}
      Sleep 250
      !insertmacro KorvelCountConsoles $3 $1 "$2\KorvelGUI.exe"
      ${If} $3 = 0
        ${Break}
      ${EndIf}
      IntOp $0 $0 + 1
    ${LoopUntil} $0 >= 120
    ${If} $3 <> 0
      StrCpy $4 ${KORVEL_EXIT_REFUSED}
      !insertmacro KorvelSay "KorvelGUI did not close within 30 seconds. Nothing was changed: close it, then run this again."
    ${EndIf}
  ${EndIf}
done:
  StrCpy $1 $4
  Pop $4
  Pop $3
  Pop $0
  Pop $2
  Exch $1
FunctionEnd

; Pushed the console's full path: pops a visible main window of a process
; that runs it, else 0.
Function ${UN}KorvelConsoleWindow
  Exch $2
  Push $0
  Push $1
  Push $3
  StrCpy $3 0
  StrCpy $0 0
  ${Do}
    FindWindow $0 "#32770" "KorvelGUI" 0 $0
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    System::Call 'user32::IsWindowVisible(p r0) i .r1'
    ${If} $1 <> 0
      System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
      !insertmacro KorvelImageOf $1 $1
      ${If} $1 == $2
        StrCpy $3 $0
        ${Break}
      ${EndIf}
    ${EndIf}
  ${Loop}
  StrCpy $2 $3
  Pop $3
  Pop $1
  Pop $0
  Exch $2
FunctionEnd

; Pushed the install folder: a console this run closed is started again
; (with monitoring off, as the console always starts). This run goes on once
; its window shows, up to 10 s: a window that showed later would take the
; focus from the page this run shows next, and Enter would then close the
; console.
Function ${UN}KorvelConsoleAgain
  Exch $0
  ${If} $KorvelClosed = 1
    StrCpy $KorvelClosed 0
    SetOutPath "$0"
    Exec '"$0\KorvelGUI.exe"'
    DetailPrint "Started KorvelGUI again"
    Push $1
    Push $2
    StrCpy $1 0
    ${Do}
      !insertmacro KorvelConsoleWindow $2 "$0\KorvelGUI.exe"
      ${If} $2 <> 0
        ${Break}
      ${EndIf}
      Sleep 100
      IntOp $1 $1 + 1
    ${LoopUntil} $1 >= 100
    Pop $2
    Pop $1
  ${EndIf}
  Pop $0
FunctionEnd

!macroend

!macro KorvelImageOf PATH PID
  Push "${PID}"
  !insertmacro KorvelCall KorvelImageOf
  Pop ${PATH}
!macroend

!macro KorvelCountConsoles HERE ELSEWHERE EXE
  Push "${EXE}"
  !insertmacro KorvelCall KorvelCountConsoles
  Pop ${HERE}
  Pop ${ELSEWHERE}
!macroend

!macro KorvelCloseConsoles EXE
  Push "${EXE}"
  !insertmacro KorvelCall KorvelCloseConsoles
!macroend

!macro KorvelGateClaimed CLAIMED
  !insertmacro KorvelCall KorvelGateClaimed
  Pop ${CLAIMED}
!macroend

!macro KorvelConsolesCheck EXIT_CODE FOLDER
  Push "${FOLDER}"
  !insertmacro KorvelCall KorvelConsolesCheck
  Pop ${EXIT_CODE}
!macroend

!macro KorvelConsolesClose EXIT_CODE FOLDER WHAT
  Push "${FOLDER}"
  Push "${WHAT}"
  !insertmacro KorvelCall KorvelConsolesClose
  Pop ${EXIT_CODE}
!macroend

!macro KorvelConsoleWindow WINDOW EXE
  Push "${EXE}"
  !insertmacro KorvelCall KorvelConsoleWindow
  Pop ${WINDOW}
!macroend

!macro KorvelConsoleAgain FOLDER
  Push "${FOLDER}"
  !insertmacro KorvelCall KorvelConsoleAgain
!macroend
