; The installer's log: every line of its details list and every message it
; shows, also in a silent run, appended to $KorvelLogFile (options.nsh). The
; uninstaller shows its lines in its details list only.

Var KorvelLogFile

; Pushed a line: shown in the details and appended to the log.
Function KorvelLog
  Exch $0
  Push $1
  DetailPrint "$0"
  ${If} $KorvelLogFile != ""
    ClearErrors
    FileOpen $1 "$KorvelLogFile" a
    ${IfNot} ${Errors}
      FileSeek $1 0 END
      FileWrite $1 "$0$\r$\n"
      FileClose $1
    ${EndIf}
  ${EndIf}
  Pop $1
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

; A message the operator must see, above any always-on-top window (the
; console's prompt is one); logged first. Silently it is only logged.
!macro KorvelSay ICON TEXT
  !insertmacro KorvelLog "${TEXT}"
  MessageBox MB_OK|${ICON}|MB_TOPMOST|MB_SETFOREGROUND "${TEXT}" /SD IDOK
!macroend
