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
; always-on-top window (the console's prompt is one). MB_SYSTEMMODAL
; (0x1000) beside MB_TOPMOST (0x40000): Wine honours only the first, Windows
; both; MB_SETFOREGROUND is 0x10000. Silently it answers RESULT_SILENT.
; VAR gets the button's number (1 OK, 2 Cancel).
!macro KorvelBox VAR FLAGS TEXT RESULT_SILENT
  ${If} ${Silent}
    StrCpy ${VAR} ${RESULT_SILENT}
  ${Else}
    System::Call 'user32::MessageBoxW(p $HWNDPARENT, w "${TEXT}", w "$(^Name)", i ${FLAGS}|0x51000) i .s'
    Pop ${VAR}
  ${EndIf}
!macroend

; A refusal the operator must see, logged first.
!macro KorvelSay ICON TEXT
  !insertmacro KorvelLog "${TEXT}"
  !insertmacro KorvelBox $KorvelAnswer 0x10 "${TEXT}" 1
!macroend
