; In the uninstall section, before any file is removed (see service-step.nsh).
; The step runs from the installed uninstaller, in place, never from a copy
; in a temporary folder; its command line is no line of the details.
  DetailPrint "Removing driver service Zanteth"
  SetDetailsPrint none
  ClearErrors
  ExecWait '"$INSTDIR\Uninstall.exe" /S /KORVELSERVICE _?=$INSTDIR' $0
  SetDetailsPrint lastused
  ${If} ${Errors}
    StrCpy $0 ${KORVEL_STEP_LOAD}000000
  ${EndIf}
  ${If} $0 != 0
    IntOp $1 $0 / 1000000
    IntOp $2 $0 % 1000000
    ${Select} $1
      ${Case} ${KORVEL_STEP_LOAD}
        StrCpy $3 "ostrel.dll could not be loaded from $INSTDIR, so the state of the driver service Zanteth is unknown."
      ${Case} ${KORVEL_STEP_STATUS}
        StrCpy $3 "The state of the driver service Zanteth could not be read (error $2)."
      ${Case} ${KORVEL_STEP_STOP}
        StrCpy $3 "The driver service Zanteth is running and could not be stopped (error $2)."
      ${Case} ${KORVEL_STEP_UNINSTALL}
        StrCpy $3 "The driver service Zanteth could not be removed (error $2)."
      ${CaseElse}
        StrCpy $3 "The driver service Zanteth is still installed."
    ${EndSelect}
    ${If} $KorvelClosed = 1
      StrCpy $3 "$3 KorvelGUI was started again, with monitoring off."
    ${EndIf}
    !insertmacro KorvelSay MB_ICONSTOP "$3$\n$\nNothing was uninstalled. Stop and uninstall the driver in KorvelGUI (Driver Operations), then run the uninstaller again."
    Call un.KorvelRefuse
  ${EndIf}
  DetailPrint "Removed driver service Zanteth"
