; The installer of KorvelGUI: the product, and the try-out as an unticked
; option, into a folder under Program Files that only administrators may
; change; a Start-menu entry, an Add/Remove Programs entry and an
; uninstaller. config.nsh (made by packaging/CMakeLists.txt) gives the
; version, the paths and the signing commands.
Unicode true
!include "${KORVEL_CONFIG}"
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh
!include WinMessages.nsh
!include x64.nsh
!include "${KORVEL_FILES_NSH}"
!include "console-step.nsh"
!include "driver-file.nsh"
!include "run-as-admin.nsh"

!define ARP "Software\Microsoft\Windows\CurrentVersion\Uninstall\KorvelGUI"
!define MENU "$SMPROGRAMS\KorvelGUI"

Name "KorvelGUI"
OutFile "${KORVEL_OUTFILE}"
InstallDir "$PROGRAMFILES\KorvelGUI"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
BrandingText "KorvelGUI ${VERSION}"
ShowInstDetails show
ShowUninstDetails show
!include "version.nsh"
!ifdef KORVEL_FINALIZE
  !finalize '${KORVEL_FINALIZE}'
!endif
!uninstfinalize '${KORVEL_UNINSTFINALIZE}'

!define MUI_ICON "${KORVEL_ICON}"
!define MUI_UNICON "${KORVEL_ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_SMALLDESC
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start KorvelGUI"
!define MUI_FINISHPAGE_RUN_FUNCTION KorvelStartConsole

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${KORVEL_LICENSE}"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!insertmacro KorvelConsoleFunctions ""
!insertmacro KorvelConsoleFunctions "un."
!insertmacro KorvelFileSumFunction ""
!insertmacro KorvelFileSumFunction "un."

; --- The install folder -----------------------------------------------------

; $R9 out: "" when $INSTDIR is a folder under Program Files, else why not.
Function KorvelCheckInstDir
  Push $0
  Push $1
  ; NSIS's GetFullPathName answers "" for a folder not made yet.
  System::Call 'kernel32::GetFullPathNameW(w "$INSTDIR", i ${NSIS_MAX_STRLEN}, w .r0, p 0) i .r1'
  ${If} $1 = 0
    StrCpy $0 ""
  ${EndIf}
  StrCpy $R9 "The install folder must be a folder under Program Files ($PROGRAMFILES32), where only administrators may change files; $INSTDIR is not."
  ${If} $0 == ""
    Goto done
  ${EndIf}
  StrLen $1 "$PROGRAMFILES32\"
  StrCpy $1 $0 $1
  ${If} $1 == "$PROGRAMFILES32\"
  ${AndIf} $0 != "$PROGRAMFILES32\"
    StrCpy $R9 ""
  ${ElseIf} ${RunningX64}
    StrLen $1 "$PROGRAMFILES64\"
    StrCpy $1 $0 $1
    ${If} $1 == "$PROGRAMFILES64\"
    ${AndIf} $0 != "$PROGRAMFILES64\"
      StrCpy $R9 ""
    ${EndIf}
  ${EndIf}
done:
  Pop $1
  Pop $0
FunctionEnd

Function .onVerifyInstDir
  Push $R9
  Call KorvelCheckInstDir
  ${If} $R9 != ""
    Pop $R9
    Abort
  ${EndIf}
  Pop $R9
FunctionEnd

; SYSTEM and Administrators full control, Users read and execute, nothing
; inherited from above, on the install folder and on each folder and file
; the installer writes, whatever they had before: no other user can swap a
; file the console loads or the driver it installs.
; Pushed a path, pops "" or why its permissions could not be set.
Function KorvelSecure
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", i 1, *p .r1, p 0) i .r2'
  ${If} $2 = 0
    StrCpy $0 "the permissions for $0 could not be made"
  ${Else}
    System::Call 'advapi32::GetSecurityDescriptorDacl(p r1, *i .r2, *p .r3, *i .r4) i .r4'
    ; SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION
    System::Call 'advapi32::SetNamedSecurityInfoW(w r0, i 1, i 0x80000004, p 0, p 0, p r3, p 0) i .r2'
    ${If} $2 <> 0
      StrCpy $0 "the permissions of $0 could not be set (error $2)"
    ${Else}
      StrCpy $0 ""
    ${EndIf}
    System::Call 'kernel32::LocalFree(p r1)'
  ${EndIf}
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

!macro KorvelSecure PATH
  Push "${PATH}"
  Call KorvelSecure
  Pop $R4
  ${If} $R4 != ""
    MessageBox MB_OK|MB_ICONSTOP "The install stopped: $R4." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
!macroend

; --- Files -------------------------------------------------------------------

!macro KorvelPut KIND FOLDER NAME SOURCE
  !if "${FOLDER}" == ""
    StrCpy $R5 "$INSTDIR"
  !else
    StrCpy $R5 "$INSTDIR\${FOLDER}"
  !endif
  SetOutPath "$R5"
  !insertmacro KorvelSecure "$R5"
  StrCpy $R9 "$R5\${NAME}"
  !if ${KIND} == driver
    ${If} ${FileExists} "$R9"
      DetailPrint "Kept $R9: this installer did not write it"
      MessageBox MB_OK|MB_ICONINFORMATION "$R9 is already there, and this installer did not write it, so it is kept as it is. The try-out's stand-in driver was not installed." /SD IDOK
      DeleteRegValue HKLM "${ARP}\Drivers" "${FOLDER}\${NAME}"
    ${Else}
      File "${SOURCE}"
      !insertmacro KorvelSecure "$R9"
      Call KorvelFileSum
      WriteRegStr HKLM "${ARP}\Drivers" "${FOLDER}\${NAME}" "$R8"
    ${EndIf}
  !else
    File "${SOURCE}"
    !insertmacro KorvelSecure "$R9"
  !endif
!macroend

Function KorvelStartConsole
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\KorvelGUI.exe"'
FunctionEnd

Section "KorvelGUI" product
  SectionIn RO
  Call KorvelCheckInstDir
  ${If} $R9 != ""
    MessageBox MB_OK|MB_ICONSTOP "$R9" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  CreateDirectory "$INSTDIR"
  !insertmacro KorvelSecure "$INSTDIR"
  !insertmacro KorvelFiles_product KorvelPut
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  !insertmacro KorvelSecure "$INSTDIR\Uninstall.exe"

  SetShellVarContext all
  CreateDirectory "${MENU}"
  SetOutPath "$INSTDIR"
  !insertmacro KorvelAdminShortCut "${MENU}\KorvelGUI.lnk" "$INSTDIR\KorvelGUI.exe"
  CreateShortCut "${MENU}\Uninstall.lnk" "$INSTDIR\Uninstall.exe"

  WriteRegStr HKLM "${ARP}" "DisplayName" "KorvelGUI"
  WriteRegStr HKLM "${ARP}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${ARP}" "Publisher" "${KORVEL_VENDOR}"
  WriteRegStr HKLM "${ARP}" "DisplayIcon" "$INSTDIR\KorvelGUI.exe"
  WriteRegStr HKLM "${ARP}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${ARP}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${ARP}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
!if "${KORVEL_URL_ABOUT}" == ""
  WriteRegStr HKLM "${ARP}" "URLInfoAbout" "$INSTDIR\Help.txt"
!else
  WriteRegStr HKLM "${ARP}" "URLInfoAbout" "${KORVEL_URL_ABOUT}"
!endif
!if "${KORVEL_URL_HELP}" == ""
  WriteRegStr HKLM "${ARP}" "HelpLink" "$INSTDIR\Help.txt"
!else
  WriteRegStr HKLM "${ARP}" "HelpLink" "${KORVEL_URL_HELP}"
!endif
  WriteRegDWORD HKLM "${ARP}" "NoModify" 1
  WriteRegDWORD HKLM "${ARP}" "NoRepair" 1
SectionEnd

Section /o "Try-out driver" tryout
  !insertmacro KorvelFiles_tryout KorvelPut
SectionEnd

Section "-size"
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${ARP}" "EstimatedSize" $0
SectionEnd

; The sections' names are known from here on.
!include "options.nsh"

Function .onInit
  Call KorvelOptions
  ; Program Files and the permissions are an administrator's to change.
  UserInfo::GetAccountType
  Pop $R0
  ${If} $R0 != "Admin"
    MessageBox MB_OK|MB_ICONSTOP "KorvelGUI can be installed only by an administrator." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  ${If} ${Silent}
    Call KorvelCheckInstDir
    ${If} $R9 != ""
      MessageBox MB_OK|MB_ICONSTOP "$R9" /SD IDOK
      SetErrorLevel 2
      Abort
    ${EndIf}
  ${EndIf}

  ; An earlier install goes first, through its own uninstaller.
  ReadRegStr $R0 HKLM "${ARP}" "UninstallString"
  ${If} $R0 != ""
    StrCpy $R1 $R0 1
    ${If} $R1 == '"'
      StrCpy $R0 $R0 -1 1
    ${EndIf}
    ${GetParent} "$R0" $R1
    MessageBox MB_OKCANCEL|MB_ICONINFORMATION "KorvelGUI is already installed in $R1.$\n$\nOK removes that install first; Cancel stops here." /SD IDOK IDOK replace
    SetErrorLevel 1
    Abort
  replace:
    StrCpy $R9 $R1
    StrCpy $R7 "replaced"
    Call KorvelConsoleStep
    ${If} $R6 != ""
      SetErrorLevel $R6
      Abort
    ${EndIf}
    ClearErrors
    StrCpy $R2 ""
    ExecWait '"$R0" /S _?=$R1' $R2
    ${If} ${Errors}
    ${OrIf} $R2 != 0
      MessageBox MB_OK|MB_ICONSTOP "The installed KorvelGUI in $R1 could not be uninstalled (its uninstaller ended with $R2), so nothing was installed.$\n$\nRun its uninstaller from Add/Remove Programs to see why." /SD IDOK
      SetErrorLevel 2
      Abort
    ${EndIf}
    ; Run in place, the uninstaller leaves itself.
    Delete "$R0"
    RMDir "$R1"
  ${EndIf}
FunctionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${product} "The operator console and its library."
  !insertmacro MUI_DESCRIPTION_TEXT ${tryout} "A stand-in for the gate driver, in the place of the real one (a driver file already there is kept), and its control tool korvelctl. Any administrator can queue made-up processes through it: for trying the console, never for protecting a machine."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; --- Uninstaller -------------------------------------------------------------

!include "service-step.nsh"

Function un.onInit
  Call un.KorvelServiceStep
FunctionEnd

Var KorvelBusy
Var KorvelLeft
Var KorvelKept

; A file in use (a program of it running, say) could not be removed.
!macro KorvelCheckFree KIND FOLDER NAME SOURCE
  !if "${FOLDER}" == ""
    StrCpy $R9 "$INSTDIR\${NAME}"
  !else
    StrCpy $R9 "$INSTDIR\${FOLDER}\${NAME}"
  !endif
  ${If} ${FileExists} "$R9"
    ; GENERIC_WRITE | DELETE, shared with nobody, OPEN_EXISTING
    System::Call 'kernel32::CreateFileW(w R9, i 0x40010000, i 0, p 0, i 3, i 0, p 0) p .R8'
    ${If} $R8 = -1
      StrCpy $KorvelBusy "$KorvelBusy$\n    $R9"
    ${Else}
      System::Call 'kernel32::CloseHandle(p R8)'
    ${EndIf}
  ${EndIf}
!macroend

!macro KorvelRemove KIND FOLDER NAME SOURCE
  !if "${FOLDER}" == ""
    StrCpy $R9 "$INSTDIR\${NAME}"
  !else
    StrCpy $R9 "$INSTDIR\${FOLDER}\${NAME}"
  !endif
  ${If} ${FileExists} "$R9"
    StrCpy $R6 "remove"
    !if ${KIND} == driver
      ReadRegStr $R7 HKLM "${ARP}\Drivers" "${FOLDER}\${NAME}"
      StrCpy $R8 ""
      ${If} $R7 != ""
        Call un.KorvelFileSum
      ${EndIf}
      ${If} $R8 == ""
      ${OrIf} $R8 != $R7
        DetailPrint "Kept $R9: this installer did not write it"
        StrCpy $KorvelKept "$KorvelKept$\n    $R9"
        StrCpy $R6 "keep"
      ${EndIf}
    !endif
    ${If} $R6 == "remove"
      ClearErrors
      Delete "$R9"
      ${If} ${Errors}
        StrCpy $KorvelLeft "$KorvelLeft$\n    $R9"
      ${EndIf}
    ${EndIf}
  ${EndIf}
!macroend

!macro KorvelRemoveFolder FOLDER
  RMDir "$INSTDIR\${FOLDER}"
!macroend

Section "Uninstall"
  ; A console of this install closes first, or nothing is done.
  StrCpy $R9 "$INSTDIR"
  StrCpy $R7 "uninstalled"
  Call un.KorvelConsoleStep
  ${If} $R6 != ""
    SetErrorLevel $R6
    Abort
  ${EndIf}

  StrCpy $KorvelBusy ""
  !insertmacro KorvelFiles_product KorvelCheckFree
  !insertmacro KorvelFiles_tryout KorvelCheckFree
  ${If} $KorvelBusy != ""
    MessageBox MB_OK|MB_ICONSTOP "These files are in use:$KorvelBusy$\n$\nNothing was uninstalled. Close the programs that use them, then run the uninstaller again." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}

  !include "remove-service.nsh"

  StrCpy $KorvelLeft ""
  StrCpy $KorvelKept ""
  !insertmacro KorvelFiles_product KorvelRemove
  !insertmacro KorvelFiles_tryout KorvelRemove
  ${If} $KorvelLeft != ""
    MessageBox MB_OK|MB_ICONSTOP "These files could not be removed:$KorvelLeft$\n$\nThe uninstaller and its Add/Remove Programs entry stay: run it again once nothing uses them." /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}

  ; The uninstaller and its entry go last: while they are there, it is not done.
  !insertmacro KorvelFolders_tryout KorvelRemoveFolder
  !insertmacro KorvelFolders_product KorvelRemoveFolder
  SetShellVarContext all
  Delete "${MENU}\KorvelGUI.lnk"
  Delete "${MENU}\Uninstall.lnk"
  RMDir "${MENU}"
  DeleteRegKey HKLM "${ARP}"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  ${If} $KorvelKept != ""
    MessageBox MB_OK|MB_ICONINFORMATION "KorvelGUI is uninstalled. These driver files were not written by its installer, so they are kept:$KorvelKept" /SD IDOK
  ${EndIf}
SectionEnd
