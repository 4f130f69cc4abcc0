; The installer's log: every line of its details list and every message it
; shows, also in a silent run, written to $KorvelLogFile (options.nsh). The
; uninstaller shows its lines in its details list only.

; How it is opened: log-open.nsh.

Var KorvelLogFile    ; the log's path; "" for none
Var KorvelLogHandle  ; the one handle it is written through; 0 for none
Var KorvelAnswer

; Pushed a line: shown in the details and written to the log.
Function KorvelLog
  Exch $0
  DetailPrint "$0"
  ${If} $KorvelLogHandle <> 0
    FileWrite $KorvelLogHandle "$0$\r$\n"
  ${EndIf}
  Pop $0
FunctionEnd

!macro KorvelLog TEXT
  !ifdef __UNINSTALL__
    DetailPrint "${TEXT}"
  !else
    Push "${TEXT}"
    Call KorvelLog
  !endif
!macroend

; A message box the operator must see: in front, and above any
; always-on-top window (the console's prompt is one). MB_SYSTEMMODAL beside
; MB_TOPMOST: Wine honours only the first, Windows both. Silently it
; answers RESULT_SILENT. VAR gets the button's number (IDOK, IDCANCEL).
; FLAGS is one number: the buttons and icon, KORVEL_BOX_* below.
!define /math KORVEL_BOX_FRONT ${MB_SYSTEMMODAL} | ${MB_TOPMOST}
!define /redef /math KORVEL_BOX_FRONT ${KORVEL_BOX_FRONT} | ${MB_SETFOREGROUND}
!define KORVEL_BOX_STOP ${MB_ICONHAND}
!define KORVEL_BOX_WARN ${MB_ICONEXCLAMATION}
!define KORVEL_BOX_INFO ${MB_ICONINFORMATION}
!define /math KORVEL_BOX_ASK ${MB_OKCANCEL} | ${MB_ICONEXCLAMATION}
; Asked where Cancel is the safe answer.
!define /math KORVEL_BOX_ASK_CANCEL ${KORVEL_BOX_ASK} | ${MB_DEFBUTTON2}
!macro KorvelBox VAR FLAGS TEXT RESULT_SILENT
  ${If} ${Silent}
    StrCpy ${VAR} ${RESULT_SILENT}
  ${Else}
    !define /redef /math _KORVEL_BOX_FLAGS ${FLAGS} | ${KORVEL_BOX_FRONT}
    System::Call 'user32::MessageBoxW(p $HWNDPARENT, w "${TEXT}", w "$(^Name)", i ${_KORVEL_BOX_FLAGS}) i .s'
    !undef _KORVEL_BOX_FLAGS
    Pop ${VAR}
  ${EndIf}
!macroend

; What the operator must read, logged first.
!macro KorvelSay TEXT
  !insertmacro KorvelLog "${TEXT}"
  !insertmacro KorvelBox $KorvelAnswer ${KORVEL_BOX_STOP} "${TEXT}" ${IDOK}
!macroend

; The exit codes a run ends with, as packaging/Help.txt lists them.
!define KORVEL_EXIT_DONE 0
!define KORVEL_EXIT_CANCELLED 1
!define KORVEL_EXIT_REFUSED 2
; Done, but a console that was monitoring had to be closed.
!define KORVEL_EXIT_MONITORING_STOPPED 3
; Installed, but the driver service is not as it was.
!define KORVEL_EXIT_SERVICE_CHANGED 4

; A refusal: said (and logged), the exit code set, and the run ended where
; it is (Abort: in .onInit the installer quits, in a section it skips to
; the end with nothing further done).
!macro KorvelRefuse EXIT_CODE TEXT
  !insertmacro KorvelRefuseThen ${EXIT_CODE} "" "${TEXT}"
!macroend

; The same once this run has closed the install's consoles: they are started
; again (console-step.nsh), with monitoring off, once the refusal is said.
!macro KorvelRefuseReopening TEXT
  !insertmacro KorvelRefuseThen ${KORVEL_EXIT_REFUSED} reopen "${TEXT}"
!macroend

!macro KorvelRefuseThen EXIT_CODE THEN TEXT
  !insertmacro KorvelSay "${TEXT}"
  !if "${THEN}" == "reopen"
    !insertmacro KorvelConsoleAgain "$INSTDIR"
  !endif
  SetErrorLevel ${EXIT_CODE}
  Abort
!macroend

; A step that refused left its exit code ("" to go on) and said why.
!macro KorvelEndIfRefused EXIT_CODE
  ${If} ${EXIT_CODE} != ""
    SetErrorLevel ${EXIT_CODE}
    Abort
  ${EndIf}
!macroend

; Calls the installer's or the uninstaller's copy of a function that both
; have (the UN "" / "un." macros of the steps).
!macro KorvelCall NAME
  !ifdef __UNINSTALL__
    Call un.${NAME}
  !else
    Call ${NAME}
  !endif
!macroend
