; The installer of KorvelGUI: the product, and the try-out as an unticked
; option, into a folder under Program Files that only administrators may
; change; a Start-menu entry, an Add/Remove Programs entry and an
; uninstaller. config.nsh (made by packaging/CMakeLists.txt) gives the
; version, the paths, the signing commands and the names shared with
; ostrel.dll (the driver service, the monitoring claim).
;
; How values pass: a function takes its inputs on the stack and leaves its
; answers there, and keeps every register it uses; each is called through
; the macro of its name (!insertmacro KorvelFileSum $R8 "$R9": answers
; first, then inputs), which pushes, calls and pops. Registers carry nothing
; from one function to another: sections, callbacks (.onInit, the pages')
; and the macros they expand use them as their own scratch. Var globals
; hold only the run's record, what one step found for a later step or page
; to read, each said where it is declared. A refusal is KorvelRefuse
; (log.nsh): said, exit code, Abort. Win32 numbers go by their SDK names
; (win32.nsh).
Unicode true
!include "${KORVEL_CONFIG}"
!include "win32.nsh"
!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include Sections.nsh
!include WinMessages.nsh
!include x64.nsh
!include WordFunc.nsh
!include "${KORVEL_FILES_NSH}"
!include "log.nsh"
!include "console-step.nsh"
!include "driver-file.nsh"
!include "service-state.nsh"
!include "files-in-use.nsh"
!include "run-as-admin.nsh"
!include "msi-installed.nsh"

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
  !finalize '${KORVEL_FINALIZE}' = 0
!endif
!uninstfinalize '${KORVEL_UNINSTFINALIZE}' = 0

!define MUI_ICON "${KORVEL_ICON}"
!define MUI_UNICON "${KORVEL_ICON}"
!define MUI_ABORTWARNING
; Room for the notes an upgrade adds (monitoring stopped, the driver service).
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Start KorvelGUI"
!define MUI_FINISHPAGE_RUN_FUNCTION KorvelStartConsole

; What an earlier install is, found in .onInit; nothing of it is touched
; before the operator presses Install.
Var KorvelOldVersion ; "" when KorvelGUI is not installed
Var KorvelWelcome
Var KorvelFinish
Var KorvelDirText    ; the folder page's text while that page shows
Var KorvelDirNormal
Var KorvelExit       ; the exit code a finished install ends with
Var KorvelRestarted  ; 1 when the install started the console again
Var KorvelArch       ; the try-out's folder for this system's kernel
Var KorvelService    ; the driver service's state before the upgrade
Var KorvelKernelSum  ; the sum of the driver file the kernel loads, when it is the earlier try-out's
Var KorvelChange     ; "upgrade", "reinstall" or "downgrade" over an earlier install
Var KorvelComponentsTop ; the components page's text: its button is Next, or Install on an upgrade
Var KorvelDirTop     ; the folder page's text

!define MUI_WELCOMEPAGE_TEXT "$KorvelWelcome"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE KorvelWelcomeLeave
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${KORVEL_LICENSE}"
!define MUI_COMPONENTSPAGE_TEXT_TOP "$KorvelComponentsTop"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW KorvelComponentsShow
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_DIRECTORYPAGE_TEXT_TOP "$KorvelDirTop"
!define MUI_PAGE_CUSTOMFUNCTION_PRE KorvelDirPre
!define MUI_PAGE_CUSTOMFUNCTION_SHOW KorvelDirShow
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE KorvelDirLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "$KorvelFinish"
!define MUI_PAGE_CUSTOMFUNCTION_SHOW KorvelFinishShow
!insertmacro MUI_PAGE_FINISH
!define MUI_UNCONFIRMPAGE_TEXT_TOP "KorvelGUI will be uninstalled from the following folder. The driver service ${KORVEL_SERVICE}, when it is installed, is stopped and removed too, with its driver file (System32\drivers\${KORVEL_SERVICE}.sys). $(^ClickUninstall)"
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!insertmacro KorvelConsoleFunctions ""
!insertmacro KorvelConsoleFunctions "un."
!insertmacro KorvelFileSumFunction ""
!insertmacro KorvelFileSumFunction "un."
!insertmacro KorvelServiceFunctions ""
!insertmacro KorvelServiceFunctions "un."
!insertmacro KorvelFilesInUseFunction ""
!insertmacro KorvelFilesInUseFunction "un."
; The uninstaller's driver-service step, in a child run of its own.
!include "service-step.nsh"

; --- The install folder -----------------------------------------------------

; The calls of the functions below.
!macro KorvelCheckInstDir WHY_NOT
  Call KorvelCheckInstDir
  Pop ${WHY_NOT}
!macroend
!macro KorvelSameFolder SAME FOLDER1 FOLDER2
  Push "${FOLDER1}"
  Push "${FOLDER2}"
  Call KorvelSameFolder
  Pop ${SAME}
!macroend
!macro KorvelLongPath LONG PATH
  Push "${PATH}"
  Call KorvelLongPath
  Pop ${LONG}
!macroend
!macro KorvelFullPath FULL PATH
  Push "${PATH}"
  Call KorvelFullPath
  Pop ${FULL}
!macroend

; Pops "" when $INSTDIR is a folder under Program Files, else why not.
Function KorvelCheckInstDir
  Push $0
  Push $1
  Push $2
  ; NSIS's GetFullPathName answers "" for a folder not made yet.
  System::Call 'kernel32::GetFullPathNameW(w "$INSTDIR", i ${NSIS_MAX_STRLEN}, w .r0, p 0) i .r1'
  ${If} $1 = 0
    StrCpy $0 ""
  ${Else}
    ; Short names (PROGRA~1) as the file system reads them.
    !insertmacro KorvelLongPath $0 $0
  ${EndIf}
  ${If} ${RunningX64}
    StrCpy $2 "The install folder must be a folder under Program Files ($PROGRAMFILES32 or $PROGRAMFILES64), where only administrators may change files; $INSTDIR is not."
  ${Else}
    StrCpy $2 "The install folder must be a folder under Program Files ($PROGRAMFILES32), where only administrators may change files; $INSTDIR is not."
  ${EndIf}
  ${If} $0 == ""
    Goto done
  ${EndIf}
  StrLen $1 "$PROGRAMFILES32\"
  StrCpy $1 $0 $1
  ${If} $1 == "$PROGRAMFILES32\"
  ${AndIf} $0 != "$PROGRAMFILES32\"
    StrCpy $2 ""
  ${ElseIf} ${RunningX64}
    StrLen $1 "$PROGRAMFILES64\"
    StrCpy $1 $0 $1
    ${If} $1 == "$PROGRAMFILES64\"
    ${AndIf} $0 != "$PROGRAMFILES64\"
      StrCpy $2 ""
    ${EndIf}
  ${EndIf}
done:
  StrCpy $0 $2
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Pushed two folders: pops 1 when they are one folder for the file system
; (short and long names, case, a trailing \, . and ..), else 0. Two that
; exist are the same when their volume and file index are; one that does
; not is compared by its full path.
Function KorvelSameFolder
  Exch $0
  Exch
  Exch $1
  Push $2
  Push $3
  Push $4
  Push $5
  Push $6
  Push $7
  Push $8
  Push $9
  ; $5 and $6: each folder's volume and file index, "" when not known.
  StrCpy $5 ""
  StrCpy $6 ""
  ${ForEach} $7 0 1 + 1
    ${If} $7 = 0
      Push $0
    ${Else}
      Push $1
    ${EndIf}
    ; Any sharing; a folder opens only with FILE_FLAG_BACKUP_SEMANTICS.
    !define /redef /math _KORVEL_SHARE_ANY ${FILE_SHARE_READ} | ${FILE_SHARE_WRITE}
    !define /redef /math _KORVEL_SHARE_ANY ${_KORVEL_SHARE_ANY} | ${FILE_SHARE_DELETE}
    System::Call 'kernel32::CreateFileW(w s, i ${FILE_READ_ATTRIBUTES}, i ${_KORVEL_SHARE_ANY}, p 0, i ${OPEN_EXISTING}, i ${FILE_FLAG_BACKUP_SEMANTICS}, p 0) p .r2'
    !undef _KORVEL_SHARE_ANY
    ${If} $2 P<> ${INVALID_HANDLE_VALUE}
      System::Alloc ${KORVEL_FILE_INFORMATION_SIZE}
      Pop $3
      System::Call 'kernel32::GetFileInformationByHandle(p r2, p r3) i .r4'
      ${If} $4 <> 0
        ; BY_HANDLE_FILE_INFORMATION: dwVolumeSerialNumber at 28, nFileIndexHigh and Low at 44
        System::Call '*$3(&i28, i .r4, &i12, i .r8, i .r9)'
        StrCpy $4 "$4:$8:$9"
        ${If} $7 = 0
          StrCpy $5 $4
        ${Else}
          StrCpy $6 $4
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r2)'
      System::Free $3
    ${EndIf}
  ${Next}
  ${If} $5 != ""
  ${AndIf} $6 != ""
    ${If} $5 == $6
      StrCpy $0 1
    ${Else}
      StrCpy $0 0
    ${EndIf}
  ${Else}
    !insertmacro KorvelFullPath $0 $0
    !insertmacro KorvelFullPath $1 $1
    ${If} $0 == $1
      StrCpy $0 1
    ${Else}
      StrCpy $0 0
    ${EndIf}
  ${EndIf}
  Pop $9
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Pushed a full path: pops it with the part of it that exists in its long
; form (GetLongPathNameW); the rest, not made yet, as it was.
Function KorvelLongPath
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $4 $0
  StrCpy $1 ""
  ${Do}
    System::Call 'kernel32::GetLongPathNameW(w r0, w .r2, i ${NSIS_MAX_STRLEN}) i .r3'
    ${If} $3 <> 0
    ${AndIf} $3 < ${NSIS_MAX_STRLEN}
      StrCpy $4 "$2$1"
      ${Break}
    ${EndIf}
    ${GetParent} $0 $2
    ${If} $2 == ""
    ${OrIf} $2 == $0
      ${Break}
    ${EndIf}
    StrLen $3 $2
    StrCpy $3 $0 "" $3
    StrCpy $1 "$3$1"
    StrCpy $0 $2
  ${Loop}
  StrCpy $0 $4
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Pushed a path: pops it full (GetFullPathNameW), without a trailing \.
Function KorvelFullPath
  Exch $0
  Push $1
  Push $2
  Push $0
  System::Call 'kernel32::GetFullPathNameW(w s, i ${NSIS_MAX_STRLEN}, w .r1, p 0) i .r2'
  ${If} $2 <> 0
    StrCpy $0 $1
  ${EndIf}
  StrCpy $1 $0 1 -1
  ${If} $1 == "\"
    StrCpy $0 $0 -1
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Install stays grey for a folder outside Program Files; the folder page
; says why in its own text.
Function .onVerifyInstDir
  Push $0
  !insertmacro KorvelCheckInstDir $0
  ${If} $KorvelDirText <> 0
    ${If} $0 != ""
      SendMessage $KorvelDirText ${WM_SETTEXT} 0 "STR:$0"
    ${Else}
      SendMessage $KorvelDirText ${WM_SETTEXT} 0 "STR:$KorvelDirNormal"
    ${EndIf}
  ${EndIf}
  ${If} $0 != ""
    Pop $0
    Abort
  ${EndIf}
  Pop $0
FunctionEnd

; An upgrade stays in the folder of the install it replaces.
Function KorvelDirPre
  ${If} $KorvelOldVersion != ""
    Abort
  ${EndIf}
FunctionEnd

Function KorvelDirShow
  StrCpy $KorvelDirText $mui.DirectoryPage.Text
  System::Call 'user32::GetWindowTextW(p $KorvelDirText, w .s, i ${NSIS_MAX_STRLEN})'
  Pop $KorvelDirNormal
  Call .onVerifyInstDir
FunctionEnd

Function KorvelDirLeave
  StrCpy $KorvelDirText 0
FunctionEnd

; Skipping the folder page makes this the page that installs: its button says so.
Function KorvelComponentsShow
  ${If} $KorvelOldVersion != ""
    Push $0
    GetDlgItem $0 $HWNDPARENT 1
    SendMessage $0 ${WM_SETTEXT} 0 "STR:$(^InstallBtn)"
    Pop $0
  ${EndIf}
FunctionEnd

; A console this install started again needs no second one. It showed
; over the wizard: the finish page comes in front, so that Enter finishes.
Function KorvelFinishShow
  ${If} $KorvelRestarted = 1
    ShowWindow $mui.FinishPage.Run ${SW_HIDE}
    SendMessage $mui.FinishPage.Run ${BM_SETCHECK} ${BST_UNCHECKED} 0
    BringToFront
  ${EndIf}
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
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", i ${SDDL_REVISION_1}, *p .r1, p 0) i .r2'
  ${If} $2 = 0
    StrCpy $0 "the permissions for $0 could not be made"
  ${Else}
    System::Call 'advapi32::GetSecurityDescriptorDacl(p r1, *i .r2, *p .r3, *i .r4) i .r4'
    !define /redef /math _KORVEL_DACL_INFO ${DACL_SECURITY_INFORMATION} | ${PROTECTED_DACL_SECURITY_INFORMATION}
    System::Call 'advapi32::SetNamedSecurityInfoW(w r0, i ${SE_FILE_OBJECT}, i ${_KORVEL_DACL_INFO}, p 0, p 0, p r3, p 0) i .r2'
    !undef _KORVEL_DACL_INFO
    ${If} $2 <> ${ERROR_SUCCESS}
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

!macro KorvelSecure WHY_NOT PATH
  Push "${PATH}"
  Call KorvelSecure
  Pop ${WHY_NOT}
!macroend

; In a section: the install stops when PATH cannot be secured. $R4 is its own.
!macro KorvelSecureOrRefuse PATH
  !insertmacro KorvelSecure $R4 "${PATH}"
  ${If} $R4 != ""
    !insertmacro KorvelRefuse ${KORVEL_EXIT_REFUSED} "The install stopped: $R4."
  ${EndIf}
!macroend

; --- Files -------------------------------------------------------------------

; In a section; $R5 to $R9 are its own.
!macro KorvelPut KIND FOLDER NAME SOURCE
  !if "${FOLDER}" == ""
    StrCpy $R5 "$INSTDIR"
  !else
    StrCpy $R5 "$INSTDIR\${FOLDER}"
  !endif
  SetOutPath "$R5"
  !insertmacro KorvelSecureOrRefuse "$R5"
  StrCpy $R9 "$R5\${NAME}"
  !if ${KIND} == driver
    ; One the earlier install wrote is replaced; any other is kept.
    StrCpy $R6 "put"
    ${If} ${FileExists} "$R9"
      StrCpy $R8 ""
      ReadRegStr $R7 HKLM "${ARP}\Drivers" "${FOLDER}\${NAME}"
      ${If} $R7 != ""
        !insertmacro KorvelFileSum $R8 "$R9"
      ${EndIf}
      ${If} $R8 == ""
      ${OrIf} $R8 != $R7
        StrCpy $R6 "keep"
      ${EndIf}
    ${EndIf}
    ${If} $R6 == "keep"
      !insertmacro KorvelLog "Kept $R9: this installer did not write it"
      !insertmacro KorvelBox $KorvelAnswer ${KORVEL_BOX_INFO} "$R9 is already there, and this installer did not write it, so it is kept as it is. The try-out's stand-in driver was not installed." 1
      DeleteRegValue HKLM "${ARP}\Drivers" "${FOLDER}\${NAME}"
    ${Else}
      File "${SOURCE}"
      !insertmacro KorvelSecureOrRefuse "$R9"
      !insertmacro KorvelFileSum $R8 "$R9"
      WriteRegStr HKLM "${ARP}\Drivers" "${FOLDER}\${NAME}" "$R8"
    ${EndIf}
  !else
    File "${SOURCE}"
    !insertmacro KorvelSecureOrRefuse "$R9"
  !endif
!macroend

Function KorvelStartConsole
  SetOutPath "$INSTDIR"
  Exec '"$INSTDIR\KorvelGUI.exe"'
FunctionEnd

; --- Upgrading in place ------------------------------------------------------

; What the finish page and the log add to "installed".
!macro KorvelNote TEXT
  !insertmacro KorvelLog "${TEXT}"
  StrCpy $KorvelFinish "$KorvelFinish${TEXT}$\r$\n$\r$\n"
!macroend

; The value under the entry's Drivers key that holds the sum of the stand-in
; the kernel's copy of the driver was last seen or made to be.
!define KORVEL_KERNEL_RECORD "kernel\${KORVEL_SERVICE}.sys"

; The driver file the kernel loads, past WOW64's redirection.
!macro KorvelKernelDriver VAR
  ${If} ${RunningX64}
    StrCpy ${VAR} "$WINDIR\Sysnative\drivers\${KORVEL_SERVICE}.sys"
  ${Else}
    StrCpy ${VAR} "$WINDIR\System32\drivers\${KORVEL_SERVICE}.sys"
  ${EndIf}
!macroend

!macro KorvelUpgradeBegin EXIT_CODE
  Call KorvelUpgradeBegin
  Pop ${EXIT_CODE}
!macroend

; Before anything changes: whatever can refuse is checked, then a running
; console is asked about and closed. Pops "" to go on, else the exit code,
; the reason said.
Function KorvelUpgradeBegin
  Push $0
  Push $1
  Push $2
  Push $3
  !insertmacro KorvelConsolesCheck $0 "$INSTDIR"
  ${If} $0 != ""
    Goto done
  ${EndIf}
  !insertmacro KorvelFilesInUse $1
  ${If} $1 != ""
    !insertmacro KorvelSay "These files are in use:$1$\n$\nNothing was changed. Close the programs that use them, then run Setup again."
    StrCpy $0 ${KORVEL_EXIT_REFUSED}
    Goto done
  ${EndIf}

  ; The kernel's copy of the try-out's driver is replaced only while it is
  ; one an earlier install wrote: the try-out's own file, or the one the
  ; kernel's copy was seen to be before. That is kept apart from the
  ; try-out's files, so that it outlasts an install without the try-out.
  StrCpy $KorvelKernelSum ""
  !insertmacro KorvelServiceState $KorvelService $1
  ${If} $KorvelService > ${KORVEL_SERVICE_MISSING}
    !insertmacro KorvelKernelDriver $1
    !insertmacro KorvelFileSum $1 "$1"
    ${If} $1 != ""
      ReadRegStr $2 HKLM "${ARP}\Drivers" "$KorvelArch\korvel.sys"
      ReadRegStr $3 HKLM "${ARP}\Drivers" "${KORVEL_KERNEL_RECORD}"
      ${If} $1 == $2
      ${OrIf} $1 == $3
        StrCpy $KorvelKernelSum $1
        WriteRegStr HKLM "${ARP}\Drivers" "${KORVEL_KERNEL_RECORD}" "$1"
      ${EndIf}
    ${EndIf}
  ${EndIf}

  !insertmacro KorvelConsolesClose $0 "$INSTDIR" "replaced"
  ${If} $0 != ""
    Goto done
  ${EndIf}
  ${If} $KorvelClosed = 1
    !insertmacro KorvelFilesInUse $1
    ${If} $1 != ""
      !insertmacro KorvelConsoleAgain "$INSTDIR"
      !insertmacro KorvelSay "These files are in use:$1$\n$\nNothing was changed. KorvelGUI was started again, with monitoring off: start it again there. Close the programs that use these files, then run Setup again."
      StrCpy $0 ${KORVEL_EXIT_REFUSED}
    ${EndIf}
  ${EndIf}
done:
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

!include "driver-copy.nsh"

; The new try-out's driver goes to the kernel's copy with the service
; stopped; a service that ran is started again. Each failure is said.
Function KorvelRefreshDriver
  Push $0
  Push $1
  Push $2
  Push $3
  !insertmacro KorvelLog "Replacing the driver of the driver service ${KORVEL_SERVICE}"
  System::Call 'advapi32::OpenSCManagerW(p 0, p 0, i ${SC_MANAGER_CONNECT}) p .r0 ?e'
  Pop $3
  ${If} $0 P= 0
    !insertmacro KorvelNote "The driver of the driver service ${KORVEL_SERVICE} was not replaced: the service manager could not be opened (error $3)."
    StrCpy $KorvelExit ${KORVEL_EXIT_SERVICE_CHANGED}
    Goto done
  ${EndIf}
  !define /redef /math _KORVEL_SERVICE_ACCESS ${SERVICE_QUERY_STATUS} | ${SERVICE_START}
  !define /redef /math _KORVEL_SERVICE_ACCESS ${_KORVEL_SERVICE_ACCESS} | ${SERVICE_STOP}
  System::Call 'advapi32::OpenServiceW(p r0, w "${KORVEL_SERVICE}", i ${_KORVEL_SERVICE_ACCESS}) p .r1 ?e'
  !undef _KORVEL_SERVICE_ACCESS
  Pop $3
  ${If} $1 P= 0
    !insertmacro KorvelNote "The driver of the driver service ${KORVEL_SERVICE} was not replaced: the service could not be opened (error $3)."
    StrCpy $KorvelExit ${KORVEL_EXIT_SERVICE_CHANGED}
    Goto close
  ${EndIf}
  ${If} $KorvelService = ${SERVICE_RUNNING}
    System::Alloc ${KORVEL_SERVICE_STATUS_SIZE}
    Pop $2
    System::Call 'advapi32::ControlService(p r1, i ${SERVICE_CONTROL_STOP}, p r2) i .r3 ?e'
    System::Free $2
    Pop $2
    ; Refused (1052: a driver without an unload routine cannot be stopped):
    ; nothing stops, so nothing is waited for.
    ${If} $3 = 0
      !insertmacro KorvelNote "The driver service ${KORVEL_SERVICE} could not be stopped (error $2), so its driver was not replaced; it runs the earlier version's driver."
      StrCpy $KorvelExit ${KORVEL_EXIT_SERVICE_CHANGED}
      Goto service
    ${EndIf}
    !insertmacro KorvelWaitService $2 ${SERVICE_STOPPED}
    ${If} $2 <> 1
      !insertmacro KorvelNote "The driver service ${KORVEL_SERVICE} did not stop, so its driver was not replaced; it runs the earlier version's driver."
      StrCpy $KorvelExit ${KORVEL_EXIT_SERVICE_CHANGED}
      Goto service
    ${EndIf}
  ${EndIf}
  Call KorvelCopyDriver
  ${If} $KorvelService = ${SERVICE_RUNNING}
    System::Call 'advapi32::StartServiceW(p r1, i 0, p 0) i .r3 ?e'
    Pop $2
    !insertmacro KorvelWaitService $3 ${SERVICE_RUNNING}
    ${If} $3 <> 1
      !insertmacro KorvelNote "The driver service ${KORVEL_SERVICE} could not be started again (error $2): start it in KorvelGUI (Driver Operations, Start)."
      StrCpy $KorvelExit ${KORVEL_EXIT_SERVICE_CHANGED}
    ${Else}
      !insertmacro KorvelLog "Started the driver service ${KORVEL_SERVICE} again"
    ${EndIf}
  ${EndIf}
service:
  System::Call 'advapi32::CloseServiceHandle(p r1)'
close:
  System::Call 'advapi32::CloseServiceHandle(p r0)'
done:
  Pop $3
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

Section "KorvelGUI" product
  SectionIn RO
  !insertmacro KorvelCheckInstDir $R9
  ${If} $R9 != ""
    !insertmacro KorvelRefuse ${KORVEL_EXIT_REFUSED} "$R9"
  ${EndIf}
  ${If} $KorvelOldVersion != ""
    !insertmacro KorvelLog "Replacing KorvelGUI $KorvelOldVersion in $INSTDIR with ${VERSION}"
    !insertmacro KorvelUpgradeBegin $R6
    !insertmacro KorvelEndIfRefused $R6
  ${EndIf}
  CreateDirectory "$INSTDIR"
  !insertmacro KorvelSecureOrRefuse "$INSTDIR"
  !insertmacro KorvelFiles_product KorvelPut
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  !insertmacro KorvelSecureOrRefuse "$INSTDIR\Uninstall.exe"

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

; The try-out is chosen each time: an earlier install's goes when unticked.
Section "-tryout"
  ${IfNot} ${SectionIsSelected} ${tryout}
    StrCpy $KorvelLeft ""
    StrCpy $KorvelKept ""
    !insertmacro KorvelFiles_tryout KorvelRemove
    !insertmacro KorvelFolders_tryout KorvelRemoveFolder
    ${If} $KorvelLeft != ""
      !insertmacro KorvelNote "These files of the earlier try-out could not be removed:$KorvelLeft"
    ${EndIf}
  ${EndIf}
SectionEnd

Section "-size"
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${ARP}" "EstimatedSize" $0
SectionEnd

Section "-finish"
  ${If} $KorvelKernelSum != ""
  ${AndIf} ${SectionIsSelected} ${tryout}
    !insertmacro KorvelFileSum $R8 "$INSTDIR\$KorvelArch\korvel.sys"
    ReadRegStr $0 HKLM "${ARP}\Drivers" "$KorvelArch\korvel.sys"
    ${If} $R8 != ""
    ${AndIf} $R8 == $0
    ${AndIf} $R8 != $KorvelKernelSum
      Call KorvelRefreshDriver
      ; What the kernel's copy now is: the new stand-in, or still the
      ; earlier one, for the next install to replace.
      StrCpy $1 $R8
      !insertmacro KorvelKernelDriver $R9
      !insertmacro KorvelFileSum $R8 "$R9"
      ${If} $R8 == $1
        WriteRegStr HKLM "${ARP}\Drivers" "${KORVEL_KERNEL_RECORD}" "$R8"
      ${EndIf}
    ${EndIf}
  ${ElseIf} $KorvelKernelSum != ""
    !insertmacro KorvelNote "The driver service ${KORVEL_SERVICE} still has the stand-in driver of the earlier try-out: install the try-out again to replace it with this version's, or uninstall the driver in KorvelGUI (Driver Operations)."
  ${EndIf}
  ${If} $KorvelClosed = 1
    !insertmacro KorvelConsoleAgain "$INSTDIR"
    StrCpy $KorvelRestarted 1
    ${If} $KorvelMonitoring = 1
      !insertmacro KorvelNote "KorvelGUI was closed for the $KorvelChange and started again. Monitoring was stopped: start it again (Monitoring, Start)."
      ${If} $KorvelExit = ${KORVEL_EXIT_DONE}
        StrCpy $KorvelExit ${KORVEL_EXIT_MONITORING_STOPPED}
      ${EndIf}
    ${Else}
      !insertmacro KorvelNote "KorvelGUI was closed for the $KorvelChange and started again."
    ${EndIf}
  ${EndIf}
  StrCpy $KorvelFinish "$KorvelFinishClick Finish to close this wizard."
  !insertmacro KorvelLog "Installed KorvelGUI ${VERSION} in $INSTDIR (exit code $KorvelExit)"
  SetErrorLevel $KorvelExit
SectionEnd

; The sections' names are known from here on.
!include "options.nsh"

; By hand a downgrade is asked about once the first page has said what it
; does, in a box the wizard owns; Cancel changes nothing.
Function KorvelWelcomeLeave
  ${If} $KorvelChange == "downgrade"
  ${AndIf} $KorvelDowngrade != 1
    Push $R2
    !insertmacro KorvelBox $R2 ${KORVEL_BOX_ASK_CANCEL} "KorvelGUI $KorvelOldVersion is installed in $INSTDIR, a newer version than this one, ${VERSION}.$\n$\nOK replaces it with the older version; Cancel stops here and changes nothing. (Silently, /DOWNGRADE allows it.)" 2
    ${If} $R2 <> ${IDOK}
      !insertmacro KorvelLog "Not installed: a downgrade, not allowed"
      SetErrorLevel ${KORVEL_EXIT_CANCELLED}
      Quit
    ${EndIf}
    Pop $R2
    StrCpy $KorvelDowngrade 1
  ${EndIf}
FunctionEnd

Function .onInit
  StrCpy $KorvelExit ${KORVEL_EXIT_DONE}
  StrCpy $KorvelDirText 0
  ${If} ${RunningX64}
    StrCpy $KorvelArch "amd64"
  ${Else}
    StrCpy $KorvelArch "i386"
  ${EndIf}
  Call KorvelOptions
  ; Not the stock texts: they end with $_CLICK, which is set only as each
  ; page shows, and so is empty here.
  StrCpy $KorvelWelcome "Setup will guide you through the installation of KorvelGUI ${VERSION}.$\r$\n$\r$\n$(^ClickNext)"
  StrCpy $KorvelComponentsTop "Check the components you want to install and uncheck the components you don't want to install. $(^ClickNext)"
  ${If} ${RunningX64}
    StrCpy $KorvelDirTop "Setup will install KorvelGUI in the following folder, which must be under Program Files ($PROGRAMFILES32 or $PROGRAMFILES64), on a drive that exists: for any other Install stays grey. $(^ClickInstall)"
  ${Else}
    StrCpy $KorvelDirTop "Setup will install KorvelGUI in the following folder, which must be under Program Files ($PROGRAMFILES32), on a drive that exists: for any other Install stays grey. $(^ClickInstall)"
  ${EndIf}
  StrCpy $KorvelFinish "KorvelGUI ${VERSION} is installed in $INSTDIR.$\r$\n$\r$\n"
  ; Program Files and the permissions are an administrator's to change.
  UserInfo::GetAccountType
  Pop $R0
  ${If} $R0 != "Admin"
    !insertmacro KorvelRefuse ${KORVEL_EXIT_REFUSED} "KorvelGUI can be installed only by an administrator."
  ${EndIf}
  !insertmacro KorvelRefuseOverPackage

  ; An earlier install is upgraded where it is; nothing of it changes here.
  ReadRegStr $KorvelOldVersion HKLM "${ARP}" "DisplayVersion"
  ReadRegStr $R1 HKLM "${ARP}" "InstallLocation"
  ${If} $KorvelOldVersion != ""
  ${AndIf} $R1 == ""
    ; An entry without its folder: the uninstaller's folder is the install's.
    ReadRegStr $R0 HKLM "${ARP}" "UninstallString"
    StrCpy $R2 $R0 1
    ${If} $R2 == '"'
      StrCpy $R0 $R0 -1 1
    ${EndIf}
    ${GetParent} "$R0" $R1
  ${EndIf}
  ${If} $KorvelOldVersion != ""
    StrCpy $R2 1
    ${If} ${Silent}
    ${AndIf} $KorvelDirGiven = 1
      !insertmacro KorvelSameFolder $R2 "$INSTDIR" "$R1"
    ${EndIf}
    ${If} $R2 <> 1
      !insertmacro KorvelRefuse ${KORVEL_EXIT_REFUSED} "KorvelGUI $KorvelOldVersion is installed in $R1, and an upgrade stays in that folder, so nothing was installed in $INSTDIR. To install elsewhere, uninstall it first."
    ${EndIf}
    StrCpy $INSTDIR $R1
    ${VersionCompare} $KorvelOldVersion ${VERSION} $R2
    ${If} $R2 = 0
      StrCpy $KorvelChange "reinstall"
      StrCpy $KorvelWelcome "KorvelGUI ${VERSION} is installed in $INSTDIR. Setup installs it again in that folder"
      StrCpy $KorvelFinish "KorvelGUI ${VERSION} is installed again in $INSTDIR.$\r$\n$\r$\n"
    ${ElseIf} $R2 = 1
      StrCpy $KorvelChange "downgrade"
      !insertmacro KorvelLog "KorvelGUI $KorvelOldVersion, newer than ${VERSION}, is installed in $INSTDIR"
      ; Silently refused here; by hand asked on leaving the first page,
      ; where the question has the wizard for its owner.
      ${If} ${Silent}
      ${AndIf} $KorvelDowngrade != 1
        !insertmacro KorvelLog "Not installed: a downgrade, not allowed"
        SetErrorLevel ${KORVEL_EXIT_REFUSED}
        Abort
      ${EndIf}
      StrCpy $KorvelWelcome "KorvelGUI $KorvelOldVersion, a newer version, is installed in $INSTDIR. Setup replaces it with the older version ${VERSION} in that folder"
      StrCpy $KorvelFinish "KorvelGUI ${VERSION} has replaced the newer version $KorvelOldVersion in $INSTDIR.$\r$\n$\r$\n"
    ${Else}
      StrCpy $KorvelChange "upgrade"
      StrCpy $KorvelWelcome "KorvelGUI $KorvelOldVersion is installed in $INSTDIR. Setup replaces it with version ${VERSION} in that folder"
      StrCpy $KorvelFinish "KorvelGUI ${VERSION} has replaced version $KorvelOldVersion in $INSTDIR.$\r$\n$\r$\n"
    ${EndIf}
    StrCpy $KorvelWelcome "$KorvelWelcome, and leaves the driver service ${KORVEL_SERVICE} installed or running as it is.$\r$\n$\r$\nNothing changes before you click Install. A running KorvelGUI is then closed, which stops monitoring, and started again at the end.$\r$\n$\r$\n$(^ClickNext)"
    ; The folder page is skipped: the components page installs.
    StrCpy $KorvelComponentsTop "Check the components you want to install and uncheck the components you don't want to install. $(^ClickInstall)"
    ; By hand the components start as the earlier install had them; a
    ; silent run takes what its command line says.
    ${IfNot} ${Silent}
    ${AndIf} ${FileExists} "$INSTDIR\korvelctl.exe"
      !insertmacro SelectSection ${tryout}
    ${EndIf}
  ${EndIf}
  ${If} ${Silent}
    !insertmacro KorvelCheckInstDir $R9
    ${If} $R9 != ""
      !insertmacro KorvelRefuse ${KORVEL_EXIT_REFUSED} "$R9"
    ${EndIf}
  ${EndIf}
FunctionEnd

!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${product} "The operator console and its library."
  !insertmacro MUI_DESCRIPTION_TEXT ${tryout} "A stand-in gate driver (a driver file already there is kept) and its tool korvelctl. Any administrator can queue made-up processes through it: for trying the console, never for protecting a machine."
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; --- Uninstaller -------------------------------------------------------------

; The driver service's step (service-step.nsh) when this is its child run.
Function un.onInit
  Call un.KorvelServiceStep
FunctionEnd

; Whatever can refuse is checked before a console is closed; a refusal
; after its close starts it again (KorvelRefuseReopening).
Section "Uninstall"
  !insertmacro KorvelConsolesCheck $R6 "$INSTDIR"
  !insertmacro KorvelEndIfRefused $R6
  !insertmacro KorvelFilesInUse $R5
  ${If} $R5 != ""
    !insertmacro KorvelRefuse ${KORVEL_EXIT_REFUSED} "These files are in use:$R5$\n$\nNothing was uninstalled. Close the programs that use them, then run the uninstaller again."
  ${EndIf}
  ; A running service that takes no stop request would refuse later.
  !insertmacro KorvelServiceState $R8 $R7
  ${If} $R8 = ${KORVEL_SERVICE_UNREADABLE}
    !insertmacro KorvelRefuse ${KORVEL_EXIT_REFUSED} "The state of the driver service ${KORVEL_SERVICE} could not be read (error $R7).$\n$\nNothing was uninstalled."
  ${EndIf}
  IntOp $R7 $R7 & ${SERVICE_ACCEPT_STOP}
  ${If} $R8 = ${SERVICE_RUNNING}
  ${AndIf} $R7 = 0
    !insertmacro KorvelRefuse ${KORVEL_EXIT_REFUSED} "The driver service ${KORVEL_SERVICE} is running and could not be stopped (it takes no stop request).$\n$\nNothing was uninstalled. Stop and uninstall the driver in KorvelGUI (Driver Operations), then run the uninstaller again."
  ${EndIf}

  !insertmacro KorvelConsolesClose $R6 "$INSTDIR" "uninstalled"
  !insertmacro KorvelEndIfRefused $R6
  ${If} $KorvelClosed = 1
    !insertmacro KorvelFilesInUse $R5
    ${If} $R5 != ""
      !insertmacro KorvelRefuseReopening "These files are in use:$R5$\n$\nNothing was uninstalled, and KorvelGUI was started again, with monitoring off. Close the programs that use these files, then run the uninstaller again."
    ${EndIf}
  ${EndIf}

  Call un.KorvelRemoveService

  StrCpy $KorvelLeft ""
  StrCpy $KorvelKept ""
  !insertmacro KorvelFiles_product KorvelRemove
  !insertmacro KorvelFiles_tryout KorvelRemove
  ${If} $KorvelLeft != ""
    !insertmacro KorvelRefuse ${KORVEL_EXIT_REFUSED} "These files could not be removed:$KorvelLeft$\n$\nThe uninstaller and its Add/Remove Programs entry stay: run it again once nothing uses them."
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
  ClearErrors
  RMDir "$INSTDIR"
  ${If} $KorvelKept != ""
    !insertmacro KorvelBox $KorvelAnswer ${KORVEL_BOX_INFO} "KorvelGUI is uninstalled. These driver files were not written by its installer, so they are kept:$KorvelKept" 1
  ${ElseIf} ${Errors}
  ${AndIf} $EXEPATH != "$INSTDIR\Uninstall.exe"
    ; Empty, but open in another program (as its current folder, say).
    ; Run in place, the uninstaller leaves itself and its folder, as said.
    !insertmacro KorvelLog "Left the folder $INSTDIR: another program has it open"
    !insertmacro KorvelBox $KorvelAnswer ${KORVEL_BOX_INFO} "KorvelGUI is uninstalled, but its folder $INSTDIR is left, empty: another program has it open (as its current folder, say). Delete the folder once that program has ended." 1
  ${EndIf}
  ${If} $KorvelMonitoring = 1
    !insertmacro KorvelLog "KorvelGUI was closed for the removal. Monitoring was stopped."
    SetErrorLevel ${KORVEL_EXIT_MONITORING_STOPPED}
  ${EndIf}
SectionEnd
