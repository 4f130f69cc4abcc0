; Uninstalling must not leave the gate driver's service behind: "Zanteth" is
; stopped and removed through ostrel.dll's own exports, which also delete the
; driver file they installed. When that cannot be done, the uninstaller says
; so and removes nothing, so the console stays to deal with the driver.
; (Included into the uninstall section before any file is removed.)
!include LogicLib.nsh
  StrCpy $R8 ""
  ; LOAD_WITH_ALTERED_SEARCH_PATH: its runtime DLLs lie beside it.
  System::Call 'kernel32::LoadLibraryExW(w "$INSTDIR\ostrel.dll", p 0, i 8) p .R9'
  ${If} $R9 P= 0
    StrCpy $R8 "ostrel.dll could not be loaded from $INSTDIR, so the state of the driver service Zanteth is unknown."
    Goto korvel_service_done
  ${EndIf}

  System::Call 'ostrel::GetStatus(*i 0 .r1) i .r0'
  ${If} $0 <> 0
    StrCpy $R8 "The state of the driver service Zanteth could not be read (error $0)."
    Goto korvel_service_done
  ${EndIf}

  ${If} $1 = 2
    DetailPrint "Stopping the driver service Zanteth"
    System::Call 'ostrel::Stop() i .r0'
    ${If} $0 <> 0
      StrCpy $R8 "The driver service Zanteth is running and could not be stopped (error $0)."
      Goto korvel_service_done
    ${EndIf}
    ; A stop may still be pending: wait up to 10 s for it.
    StrCpy $2 0
    ${Do}
      System::Call 'ostrel::GetStatus(*i 0 .r1) i .r0'
      ${If} $0 <> 0
      ${OrIf} $1 <> 2
        ${Break}
      ${EndIf}
      Sleep 100
      IntOp $2 $2 + 1
    ${LoopUntil} $2 >= 100
    ${If} $1 = 2
      StrCpy $R8 "The driver service Zanteth did not stop."
      Goto korvel_service_done
    ${EndIf}
  ${EndIf}

  ${If} $1 <> 0
    DetailPrint "Removing the driver service Zanteth"
    System::Call 'ostrel::Uninstall() i .r0'
    ${If} $0 <> 0
      StrCpy $R8 "The driver service Zanteth could not be removed (error $0)."
      Goto korvel_service_done
    ${EndIf}
    System::Call 'ostrel::GetStatus(*i 0 .r1) i .r0'
    ${If} $1 <> 0
      StrCpy $R8 "The driver service Zanteth is still installed."
    ${EndIf}
  ${EndIf}

korvel_service_done:
  ${If} $R9 P<> 0
    ; Unloaded before its file is deleted.
    System::Call 'kernel32::FreeLibrary(p R9)'
  ${EndIf}
  ${If} $R8 != ""
    MessageBox MB_OK|MB_ICONSTOP "$R8$\n$\nNothing was uninstalled. Stop and uninstall the driver in KorvelGUI (Driver Operations), then run the uninstaller again." /SD IDOK
    SetErrorLevel 3
    Abort
  ${EndIf}
