; Command-line options of the installer, for silent installs:
;   /TRYOUT      installs the try-out component too (unticked by default)
;   /DOWNGRADE   lets it replace a newer installed version
;   /LOG=<file>  where its log goes (else KorvelGUI-setup.log in the
;                machine's ProgramData\KorvelGUI); a file there is replaced
;                only when it is an earlier log of this setup (log.nsh)
;   /D=<folder>  the install folder (NSIS's own option)
; Options are read as Windows splits a command line (CommandLineToArgvW), so
; a quoted one ("/LOG=C:\a b.log", /LOG="C:\a b.log") counts as one, in any
; order. NSIS takes an unquoted /D= itself, with the rest of the line, and
; cuts it from $CMDLINE; a quoted one it leaves there, quotes and all, and
; it is taken here.
!include "log-open.nsh"

Var KorvelDowngrade
Var KorvelDirGiven ; 1 when the command line names the install folder

; Pushed an option's name ("/TRYOUT", or "/LOG=" for one with a value): pops
; its value ("" for a switch, and when it is not given), then 1 when it is
; given, else 0.
Function KorvelOption
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  StrCpy $6 ""
  StrCpy $7 0
  ; Through the stack: the line holds quotes.
  Push $CMDLINE
  System::Call 'shell32::CommandLineToArgvW(w s, *i 0 r2) p .r1'
  ${If} $1 P<> 0
    StrLen $4 $0
    StrCpy $5 $0 1 -1
    ; The program's own path comes first.
    IntOp $2 $2 - 1
    ${For} $3 1 $2
      IntOp $8 $3 * 4
      IntOp $8 $1 + $8
      System::Call '*$8(p .r8)'
      System::Call 'kernel32::lstrcpynW(w .r8, p r8, i ${NSIS_MAX_STRLEN})'
      ${If} $5 == "="
        StrCpy $6 $8 $4
        ${If} $6 == $0
          StrCpy $6 $8 "" $4
          StrCpy $7 1
          ${Break}
        ${EndIf}
      ${ElseIf} $8 == $0
        StrCpy $6 ""
        StrCpy $7 1
        ${Break}
      ${EndIf}
    ${Next}
    System::Call 'kernel32::LocalFree(p r1)'
  ${EndIf}
  ${If} $7 = 0
    StrCpy $6 ""
  ${EndIf}
  StrCpy $0 $6
  StrCpy $1 $7
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  ; The stack: the caller's $0, then $1. The answers go in their place.
  Exch $1    ; given, $1 back
  Exch
  Exch $0    ; the value on top, $0 back
FunctionEnd

!macro KorvelOption VALUE GIVEN NAME
  Push "${NAME}"
  Call KorvelOption
  Pop ${VALUE}
  Pop ${GIVEN}
!macroend

Function KorvelOptions
  Push $1
  Push $2
  !insertmacro KorvelOption $1 $2 "/TRYOUT"
  ${If} $2 = 1
    !insertmacro SelectSection ${tryout}
  ${EndIf}
  StrCpy $KorvelDowngrade 0
  !insertmacro KorvelOption $1 $2 "/DOWNGRADE"
  ${If} $2 = 1
    StrCpy $KorvelDowngrade 1
  ${EndIf}
  ; NSIS cut an unquoted /D= from $CMDLINE; a quoted one is still there.
  StrCpy $KorvelDirGiven 0
  System::Call 'kernel32::GetCommandLineW() w .r1'
  StrLen $1 $1
  StrLen $2 $CMDLINE
  ${If} $1 > $2
    StrCpy $KorvelDirGiven 1
  ${EndIf}
  !insertmacro KorvelOption $1 $2 "/D="
  ${If} $2 = 1
  ${AndIf} $1 != ""
    StrCpy $INSTDIR $1
    StrCpy $KorvelDirGiven 1
  ${EndIf}
  StrCpy $KorvelLogFile ""
  !insertmacro KorvelOption $1 $2 "/LOG="
  ${If} $2 = 1
  ${AndIf} $1 != ""
    StrCpy $KorvelLogFile $1
  ${EndIf}
  Call KorvelLogOpen
  Pop $2
  Pop $1
FunctionEnd
