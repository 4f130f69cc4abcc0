; A KorvelGUI.exe of the install that is to be removed or replaced must not
; go on running from under it. The steps are apart so that whatever can
; refuse is checked before a console is closed: first the consoles are
; counted (one in another session cannot be closed from here, which is said
; at once), then the caller checks the rest, and only then is the operator
; asked and the console closed (as any close does, it answers an open prompt
; with its ticks and ends monitoring). Silently it is closed.
;
; Included with UN "" in the installer, "un." in the uninstaller.

Var KorvelConsoles   ; consoles of the install in this session
Var KorvelMonitoring ; 1 when a monitoring run held the gate as they closed
Var KorvelClosed     ; 1 once this run closed a console

; The names a monitoring run's claim may take, as ostrel.dll makes them.
!define KORVEL_CLAIM "Global\korvel-monitor"
!define KORVEL_CLAIM_NAMES 8

!macro KorvelConsoleFunctions UN

; Pushed a process id, pops the full path of its image ("" when unknown).
Function ${UN}KorvelImageOf
  Exch $0
  Push $1
  Push $2
  System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r0) p .r1'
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

; $R9: the console's full path. $R8: how many processes of this session run
; it, -1 when the processes cannot be listed; $R5: how many of other sessions.
Function ${UN}KorvelCountConsoles
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  StrCpy $R8 0
  StrCpy $R5 0
  System::Call 'kernel32::GetCurrentProcessId() i .r5'
  System::Call 'kernel32::ProcessIdToSessionId(i r5, *i 0 r5)'
  System::Alloc 32768
  Pop $0
  System::Call 'kernel32::K32EnumProcesses(p r0, i 32768, *i .r1) i .r2'
  ${If} $2 = 0
    StrCpy $R8 -1
  ${Else}
    IntOp $1 $1 / 4
    StrCpy $2 0
    ${While} $2 < $1
      IntOp $3 $2 * 4
      IntOp $3 $0 + $3
      System::Call '*$3(i .r4)'
      Push $4
      Call ${UN}KorvelImageOf
      Pop $3
      ${If} $3 == $R9
        StrCpy $3 -1
        System::Call 'kernel32::ProcessIdToSessionId(i r4, *i -1 r3)'
        ${If} $3 = $5
          IntOp $R8 $R8 + 1
        ${Else}
          IntOp $R5 $R5 + 1
        ${EndIf}
      ${EndIf}
      IntOp $2 $2 + 1
    ${EndWhile}
  ${EndIf}
  System::Free $0
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $R9: the console's full path. Posts WM_CLOSE to each main window of a
; process that runs it, as closing the window does.
Function ${UN}KorvelCloseConsoles
  Push $0
  Push $1
  StrCpy $0 0
  ${Do}
    FindWindow $0 "#32770" "KorvelGUI" 0 $0
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
    Push $1
    Call ${UN}KorvelImageOf
    Pop $1
    ${If} $1 == $R9
      System::Call 'user32::PostMessageW(p r0, i ${WM_CLOSE}, p 0, p 0)'
    ${EndIf}
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd

; $R8 out: 1 when a monitoring run claims the gate, else 0. ostrel.dll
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
  StrCpy $R8 0
  ${For} $1 1 ${KORVEL_CLAIM_NAMES}
    ${If} $1 = 1
      StrCpy $2 "${KORVEL_CLAIM}"
    ${Else}
      StrCpy $2 "${KORVEL_CLAIM}-$1"
    ${EndIf}
    ; SYNCHRONIZE | READ_CONTROL
    System::Call 'kernel32::OpenMutexW(i 0x120000, i 0, w r2) p .r0'
    ${If} $0 P<> 0
      ; SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION
      System::Call 'advapi32::GetSecurityInfo(p r0, i 6, i 1, *p .r2, p 0, p 0, p 0, *p .r3) i .r4'
      ${If} $4 = 0
        ; WinLocalSystemSid, WinBuiltinAdministratorsSid
        System::Call 'advapi32::IsWellKnownSid(p r2, i 22) i .r4'
        ${If} $4 = 0
          System::Call 'advapi32::IsWellKnownSid(p r2, i 26) i .r4'
        ${EndIf}
        ${If} $4 <> 0
          StrCpy $R8 1
        ${EndIf}
        System::Call 'kernel32::LocalFree(p r3)'
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
  ${Next}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; $R9: the install folder. Counts its consoles into $KorvelConsoles. $R6 out:
; "" to go on, else the exit code to end with, the reason said.
Function ${UN}KorvelConsolesCheck
  Push $R9
  Push $R8
  Push $R5
  StrCpy $R6 ""
  StrCpy $R9 "$R9\KorvelGUI.exe"
  Call ${UN}KorvelCountConsoles
  StrCpy $KorvelConsoles $R8
  ${If} $R8 < 0
    StrCpy $KorvelConsoles 0
    StrCpy $R6 2
    !insertmacro KorvelSay MB_ICONSTOP "The running programs could not be listed, so it is not known whether KorvelGUI runs from this install. Nothing was changed."
  ${ElseIf} $R5 > 0
    StrCpy $R6 2
    !insertmacro KorvelSay MB_ICONSTOP "KorvelGUI is running from this install in another session (another user, or a remote desktop), where it cannot be closed from here. Nothing was changed: close it in that session, then run this again."
  ${EndIf}
  Pop $R5
  Pop $R8
  Pop $R9
FunctionEnd

; $R9: the install folder; $R7: what is to be done to it ("uninstalled",
; "replaced"). Asks, then closes the consoles counted. $R6 out: "" when
; none runs any more, else the exit code to end with (1 cancelled, 2 not
; closed).
Function ${UN}KorvelConsolesClose
  Push $0
  Push $R9
  Push $R8
  StrCpy $R6 ""
  ${If} $KorvelConsoles > 0
    ; MB_OKCANCEL | MB_ICONEXCLAMATION
    !insertmacro KorvelBox $R8 0x31 "KorvelGUI is running from this install, which is to be $R7.$\n$\nOK closes it: as on any close, an open Greylisted process prompt is answered as its ticks stand, and monitoring ends. Cancel stops here and changes nothing." 1
    ${If} $R8 <> 1
      !insertmacro KorvelLog "Cancelled at the question to close KorvelGUI: nothing was changed"
      StrCpy $R6 1
      Goto done
    ${EndIf}
    ; Whether a monitoring run holds the gate: it ends with the console.
    Call ${UN}KorvelGateClaimed
    StrCpy $KorvelMonitoring $R8
    DetailPrint "Closing KorvelGUI"
    StrCpy $KorvelClosed 1
    StrCpy $R9 "$R9\KorvelGUI.exe"
    StrCpy $0 0
    ${Do}
      ; Again every 2 s, for a console that had no window yet.
      IntOp $R8 $0 % 8
      ${If} $R8 = 0
        Call ${UN}KorvelCloseConsoles
      ${EndIf}
      Sleep 250
      Call ${UN}KorvelCountConsoles
      ${If} $R8 = 0
        ${Break}
      ${EndIf}
      IntOp $0 $0 + 1
    ${LoopUntil} $0 >= 120
    ${If} $R8 <> 0
      StrCpy $R6 2
      !insertmacro KorvelSay MB_ICONSTOP "KorvelGUI did not close within 30 seconds. Nothing was changed: close it, then run this again."
    ${EndIf}
  ${EndIf}
done:
  Pop $R8
  Pop $R9
  Pop $0
FunctionEnd

; $R9: the console's full path. $R8 out: a visible main window of a
; process that runs it, else 0.
Function ${UN}KorvelConsoleWindow
  Push $0
  Push $1
  StrCpy $R8 0
  StrCpy $0 0
  ${Do}
    FindWindow $0 "#32770" "KorvelGUI" 0 $0
    ${If} $0 = 0
      ${Break}
    ${EndIf}
    System::Call 'user32::IsWindowVisible(p r0) i .r1'
    ${If} $1 <> 0
      System::Call 'user32::GetWindowThreadProcessId(p r0, *i .r1)'
      Push $1
      Call ${UN}KorvelImageOf
      Pop $1
      ${If} $1 == $R9
        StrCpy $R8 $0
        ${Break}
      ${EndIf}
    ${EndIf}
  ${Loop}
  Pop $1
  Pop $0
FunctionEnd

; $R9: the install folder. A console this run closed is started again (with
; monitoring off, as the console always starts). This run goes on once its
; window shows, up to 10 s: a window that showed later would take the focus
; from the page this run shows next, and Enter would then close the console.
Function ${UN}KorvelConsoleAgain
  ${If} $KorvelClosed = 1
    StrCpy $KorvelClosed 0
    SetOutPath "$R9"
    Exec '"$R9\KorvelGUI.exe"'
    DetailPrint "Started KorvelGUI again"
    Push $R9
    Push $R8
    Push $0
    StrCpy $R9 "$R9\KorvelGUI.exe"
    StrCpy $0 0
    ${Do}
      Call ${UN}KorvelConsoleWindow
      ${If} $R8 <> 0
        ${Break}
      ${EndIf}
      Sleep 100
      IntOp $0 $0 + 1
    ${LoopUntil} $0 >= 100
    Pop $0
    Pop $R8
    Pop $R9
  ${EndIf}
FunctionEnd

!macroend
