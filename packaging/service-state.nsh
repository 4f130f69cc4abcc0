; The driver service's state as the service manager reports it, read
; without ostrel.dll: for the checks made before anything changes.
;
; Included with UN "" in the installer, "un." in the uninstaller.

!macro KorvelServiceFunctions UN
; $R8 out: 0 when "Zanteth" is not installed, else its dwCurrentState
; (1 stopped, 3 stop pending, 4 running, ...), -1 when it cannot be read;
; $R7: its accepted controls, or the error when $R8 is -1.
Function ${UN}KorvelServiceState
  Push $0
  Push $1
  Push $2
  StrCpy $R8 -1
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i 1) p .r0 ?e'
  Pop $R7
  ${If} $0 P<> 0
    ; SERVICE_QUERY_STATUS
    System::Call 'advapi32::OpenServiceW(p r0, w "Zanteth", i 4) p .r1 ?e'
    Pop $R7
    ${If} $1 P<> 0
      System::Alloc 28
      Pop $2
      System::Call 'advapi32::QueryServiceStatus(p r1, p r2) i .R8 ?e'
      Pop $R7
      ${If} $R8 <> 0
        System::Call '*$2(i .R6, i .R8, i .R7)'
      ${Else}
        StrCpy $R8 -1
      ${EndIf}
      System::Free $2
      System::Call 'advapi32::CloseServiceHandle(p r1)'
    ${ElseIf} $R7 = 1060
      StrCpy $R8 0
    ${EndIf}
    System::Call 'advapi32::CloseServiceHandle(p r0)'
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
