; Uninstalling must not leave the gate driver's service behind: "Zanteth" is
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

Function un.KorvelServiceStep
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/KORVELSERVICE" $1
  ${If} ${Errors}
    Return
  ${EndIf}

  ; LOAD_WITH_ALTERED_SEARCH_PATH: its runtime DLLs lie beside it.
  System::Call 'kernel32::LoadLibraryExW(w "$INSTDIR\ostrel.dll", p 0, i 8) p .r9'
  ${If} $9 P= 0
    SetErrorLevel ${KORVEL_STEP_LOAD}000000
    Quit
  ${EndIf}

  StrCpy $1 0
  StrCpy $0 "error"
  System::Call 'ostrel::GetStatus(*i 0 r1) i .r0'
  ${If} $0 != 0
    IntOp $0 $0 + ${KORVEL_STEP_STATUS}000000
    SetErrorLevel $0
    Quit
  ${EndIf}

  ${If} $1 = 2
    StrCpy $0 "error"
    System::Call 'ostrel::Stop() i .r0'
    ${If} $0 != 0
      IntOp $0 $0 + ${KORVEL_STEP_STOP}000000
      SetErrorLevel $0
      Quit
    ${EndIf}
    ; Stop returns 0 only once the service reports SERVICE_STOPPED: it
    ; waits up to 10 s for a stop still pending (on Windows a driver stays
    ; so while a handle to its device is open), then fails with 1053; a
    ; driver that takes no stop request fails with 1052 at once. Either
    ; failure is the step's, above, so nothing here waits again.
    StrCpy $1 1
  ${EndIf}

  ${If} $1 != 0
    StrCpy $0 "error"
    System::Call 'ostrel::Uninstall() i .r0'
    ${If} $0 != 0
      IntOp $0 $0 + ${KORVEL_STEP_UNINSTALL}000000
      SetErrorLevel $0
      Quit
    ${EndIf}
    StrCpy $1 0
    StrCpy $0 "error"
    System::Call 'ostrel::GetStatus(*i 0 r1) i .r0'
    ${If} $0 != 0
    ${OrIf} $1 != 0
      SetErrorLevel ${KORVEL_STEP_STILL_INSTALLED}000000
      Quit
    ${EndIf}
  ${EndIf}
  SetErrorLevel 0
  Quit
FunctionEnd
