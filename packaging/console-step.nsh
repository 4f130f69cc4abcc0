; A KorvelGUI.exe of the install that is to be removed or replaced must not
; go on running from under it: it is offered to close (as any close does, it
; answers an open prompt with its ticks and ends monitoring), or everything
; stops there. Silently it is closed.
;
; Included with UN "" in the installer, "un." in the uninstaller.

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

; $R9: the console's full path. $R8: how many processes run it, -1 when the
; processes cannot be listed.
Function ${UN}KorvelCountConsoles
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $R8 0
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
      Pop $4
      ${If} $4 == $R9
        IntOp $R8 $R8 + 1
      ${EndIf}
      IntOp $2 $2 + 1
    ${EndWhile}
  ${EndIf}
  System::Free $0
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

; $R9: the install folder; $R7: what is to be done to it ("uninstalled",
; "replaced"). $R6 out: "" when no console of it runs any more, else the
; exit code to end with (1 cancelled, 2 not closed).
Function ${UN}KorvelConsoleStep
  Push $0
  Push $R9
  StrCpy $R6 ""
  StrCpy $R9 "$R9\KorvelGUI.exe"
  Call ${UN}KorvelCountConsoles
  ${If} $R8 < 0
    MessageBox MB_OK|MB_ICONSTOP "The running programs could not be listed, so it is not known whether KorvelGUI runs from this install. Nothing was changed." /SD IDOK
    StrCpy $R6 2
  ${ElseIf} $R8 > 0
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "KorvelGUI is running from this install, which is to be $R7.$\n$\nOK closes it: as on any close, an open Greylisted process prompt is answered as its ticks stand, and monitoring ends. Cancel stops here and changes nothing." /SD IDOK IDOK close
    StrCpy $R6 1
    Goto done
  close:
    DetailPrint "Closing KorvelGUI"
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
      MessageBox MB_OK|MB_ICONSTOP "KorvelGUI did not close within 30 seconds. Nothing was changed: close it, then run this again." /SD IDOK
      StrCpy $R6 2
    ${EndIf}
  ${EndIf}
done:
  Pop $R9
  Pop $0
FunctionEnd

!macroend
