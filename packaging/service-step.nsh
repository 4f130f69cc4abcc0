; Uninstalling must not leave the gate driver's service behind: the driver service is
; stopped and removed through ostrel.dll's own exports, which also delete the
; driver file they installed. When that cannot be done, the uninstaller says
; so and removes nothing, so the console stays to deal with the driver.
;
; The library is called in a child run of the installed uninstaller
; (/KORVELSERVICE, in place with _?=), not in the uninstaller itself: libgcc pins itself once loaded, and a DLL
; still mapped cannot be deleted. The child's exit code is
; step * 1000000 + the export's Win32 error, 0 when all is done.

!include FileFunc.nsh
!include LogicLib.nsh

!define KORVEL_STEP_LOAD 1
!define KORVEL_STEP_STATUS 2
!define KORVEL_STEP_STOP 3
!define KORVEL_STEP_UNINSTALL 5
!define KORVEL_STEP_STILL_INSTALLED 6

; What GetStatus gives for the service.
!define KORVEL_STATUS_NOT_INSTALLED 0
!define KORVEL_STATUS_STOPPED 1
!define KORVEL_STATUS_RUNNING 2

; The child ends with the step that failed and the export's error.
!macro KorvelStepFailed STEP ERROR
  IntOp $0 ${ERROR} + ${STEP}000000
  SetErrorLevel $0
  Quit
!macroend

Function un.KorvelServiceStep
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/KORVELSERVICE" $1
  ${If} ${Errors}
    Return
  ${EndIf}

  ; Its runtime DLLs lie beside it.
  System::Call 'kernel32::LoadLibraryExW(w "$INSTDIR\ostrel.dll", p 0, i ${LOAD_WITH_ALTERED_SEARCH_PATH}) p .r9'
  ${If} $9 P= 0
    !insertmacro KorvelStepFailed ${KORVEL_STEP_LOAD} 0
  ${EndIf}

  StrCpy $1 0
  StrCpy $0 "error"
  System::Call 'ostrel::GetStatus(*i 0 r1) i .r0'
  ${If} $0 != 0
    !insertmacro KorvelStepFailed ${KORVEL_STEP_STATUS} $0
  ${EndIf}

  ${If} $1 = ${KORVEL_STATUS_RUNNING}
    StrCpy $0 "error"
    System::Call 'ostrel::Stop() i .r0'
    ${If} $0 != 0
      !insertmacro KorvelStepFailed ${KORVEL_STEP_STOP} $0
    ${EndIf}
    ; Stop returns 0 only once the service reports SERVICE_STOPPED: it
    ; waits up to 10 s for a stop still pending (on Windows a driver stays
    ; so while a handle to its device is open), then fails with 1053; a
    ; driver that takes no stop request fails with 1052 at once. Either
    ; failure is the step's, above, so nothing here waits again.
    StrCpy $1 ${KORVEL_STATUS_STOPPED}
  ${EndIf}

  ${If} $1 != ${KORVEL_STATUS_NOT_INSTALLED}
    StrCpy $0 "error"
    System::Call 'ostrel::Uninstall() i .r0'
    ${If} $0 != 0
      !insertmacro KorvelStepFailed ${KORVEL_STEP_UNINSTALL} $0
    ${EndIf}
    StrCpy $1 0
    StrCpy $0 "error"
    System::Call 'ostrel::GetStatus(*i 0 r1) i .r0'
    ${If} $0 != 0
    ${OrIf} $1 != ${KORVEL_STATUS_NOT_INSTALLED}
      !insertmacro KorvelStepFailed ${KORVEL_STEP_STILL_INSTALLED} 0
    ${EndIf}
  ${EndIf}
  SetErrorLevel 0
  Quit
FunctionEnd

; In the uninstall section, before any file is removed: the step above, run
; from the installed uninstaller, in place, never from a copy in a temporary
; folder; its command line is no line of the details. A refusal starts a
; console this run closed again.
Function un.KorvelRemoveService
  Push $0
  Push $1
  Push $2
  Push $3
  DetailPrint "Removing driver service ${KORVEL_SERVICE}"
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
        StrCpy $3 "ostrel.dll could not be loaded from $INSTDIR, so the state of the driver service ${KORVEL_SERVICE} is unknown."
      ${Case} ${KORVEL_STEP_STATUS}
        StrCpy $3 "The state of the driver service ${KORVEL_SERVICE} could not be read (error $2)."
      ${Case} ${KORVEL_STEP_STOP}
        StrCpy $3 "The driver service ${KORVEL_SERVICE} is running and could not be stopped (error $2)."
      ${Case} ${KORVEL_STEP_UNINSTALL}
        StrCpy $3 "The driver service ${KORVEL_SERVICE} could not be removed (error $2)."
      ${CaseElse}
        StrCpy $3 "The driver service ${KORVEL_SERVICE} is still installed."
    ${EndSelect}
    ${If} $KorvelClosed = 1
      StrCpy $3 "$3 KorvelGUI was started again, with monitoring off."
    ${EndIf}
    !insertmacro KorvelRefuseReopening "$3$\n$\nNothing was uninstalled. Stop and uninstall the driver in KorvelGUI (Driver Operations), then run the uninstaller again."
  ${EndIf}
  DetailPrint "Removed driver service ${KORVEL_SERVICE}"
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
