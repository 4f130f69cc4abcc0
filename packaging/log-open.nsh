; Opening the installer's log (log.nsh), included where plugins may be
; used (after the compressor is set).
;
; The installer runs elevated, so its log is opened once, through one handle
; that it keeps for the whole run, never again by path: made new
; (CREATE_NEW, without following a link at its name), refused when it turns
; out to be a link, to have a second name (a hard link) or to lie elsewhere
; than its path says (a junction on the way). An old file at that name is
; deleted only when it is an earlier log of ours (its first line is the mark
; below, it has one name and is no link), and through the same open that
; read it. By default the log lies in a folder that only administrators and
; SYSTEM may change, made so when it is missing: %TEMP% is open to every
; unelevated program of the same user.

; The calls of the functions below.
!macro KorvelLogCheckOpen WHY_NOT HANDLE
  Push ${HANDLE}
  Call KorvelLogCheckOpen
  Pop ${WHY_NOT}
!macroend
!macro KorvelLogDeleteOpen HANDLE
  Push ${HANDLE}
  Call KorvelLogDeleteOpen
!macroend
!macro KorvelLogRemoveOld WHY_LEFT
  Call KorvelLogRemoveOld
  Pop ${WHY_LEFT}
!macroend
!macro KorvelLogFolder WHY_NOT FOLDER
  Push "${FOLDER}"
  Call KorvelLogFolder
  Pop ${WHY_NOT}
!macroend

!define KORVEL_LOG_MARK "KorvelGUI setup log"
!define KORVEL_LOG_NAME "KorvelGUI-setup.log"
; Only these may change the log's folder: SYSTEM and Administrators full
; control, Users read; nothing inherited.
!define KORVEL_LOG_FOLDER_SDDL "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"
; A folder, a link or a mount point is no log file.
!define /math KORVEL_LOG_NOT_A_FILE ${FILE_ATTRIBUTE_REPARSE_POINT} | ${FILE_ATTRIBUTE_DIRECTORY}
; Opened without following a link at its name.
!define /math KORVEL_LOG_OPEN_FLAGS ${FILE_FLAG_OPEN_REPARSE_POINT} | ${FILE_ATTRIBUTE_NORMAL}

; Pushed an open handle: pops "" when it is a plain file with one name, at
; the path in $KorvelLogFile, else why not.
Function KorvelLogCheckOpen
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  System::Alloc ${KORVEL_FILE_INFORMATION_SIZE}
  Pop $1
  ; BY_HANDLE_FILE_INFORMATION: dwFileAttributes, then at 40 nNumberOfLinks
  System::Call 'kernel32::GetFileInformationByHandle(p r0, p r1) i .r4 ?e'
  Pop $2
  ${If} $4 = 0
    StrCpy $4 $2
  ${Else}
    StrCpy $4 0
  ${EndIf}
  System::Call '*$1(i .r2, &i36, i .r3)'
  System::Free $1
  StrCpy $1 ""
  IntOp $2 $2 & ${KORVEL_LOG_NOT_A_FILE}
  ${If} $4 <> 0
    StrCpy $1 "it cannot be read (error $4)"
  ${ElseIf} $2 <> 0
    StrCpy $1 "it is a folder, a link or a mount point"
  ${ElseIf} $3 <> 1
    StrCpy $1 "it has more than one name (a hard link)"
  ${Else}
    ; Where the handle is, every link resolved, against where the path says.
    System::Call 'kernel32::GetFinalPathNameByHandleW(p r0, w .r2, i ${NSIS_MAX_STRLEN}, i 0) i .r3'
    System::Call 'kernel32::GetFullPathNameW(w "$KorvelLogFile", i ${NSIS_MAX_STRLEN}, w .r4, p 0) i .r0'
    System::Call 'kernel32::lstrcmpiW(w r2, w "\\?\$4") i .r0'
    ${If} $3 = 0
    ${OrIf} $0 <> 0
      StrCpy $1 "its path leads elsewhere, through a link"
    ${EndIf}
  ${EndIf}
  StrCpy $0 $1
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Deletes the file open as the pushed handle, when it is closed.
Function KorvelLogDeleteOpen
  Exch $0
  Push $1
  ; FILE_DISPOSITION_INFO { DeleteFile = TRUE }
  System::Call '*(i 1) p .r1'
  System::Call 'kernel32::SetFileInformationByHandle(p r0, i ${FileDispositionInfo}, p r1, i 4)'
  System::Free $1
  Pop $1
  Pop $0
FunctionEnd

; Pops "" when nothing is at $KorvelLogFile any more: nothing was, or an
; earlier log of ours was and is deleted; else why it is left.
Function KorvelLogRemoveOld
  Push $0
  Push $1
  Push $2
  ; Not following a link: a link itself is there, or nothing.
  System::Call 'kernel32::GetFileAttributesW(w "$KorvelLogFile") i .r0'
  ${If} $0 = -1
    StrCpy $0 ""
  ${Else}
    ; Shared with nobody.
    !define /redef /math _KORVEL_LOG_ACCESS ${GENERIC_READ} | ${DELETE}
    System::Call 'kernel32::CreateFileW(w "$KorvelLogFile", i ${_KORVEL_LOG_ACCESS}, i 0, p 0, i ${OPEN_EXISTING}, i ${KORVEL_LOG_OPEN_FLAGS}, p 0) p .r1 ?e'
    !undef _KORVEL_LOG_ACCESS
    Pop $0
    ${If} $1 P= ${INVALID_HANDLE_VALUE}
      StrCpy $0 "it is there and cannot be opened (error $0)"
    ${Else}
      !insertmacro KorvelLogCheckOpen $0 $1
      ${If} $0 == ""
        ClearErrors
        FileRead $1 $2
        ${If} $2 != "${KORVEL_LOG_MARK}$\r$\n"
          StrCpy $0 "it is there and is not an earlier log of KorvelGUI's setup"
        ${Else}
          !insertmacro KorvelLogDeleteOpen $1
        ${EndIf}
      ${EndIf}
      System::Call 'kernel32::CloseHandle(p r1)'
    ${EndIf}
  ${EndIf}
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Pops "" when the default log's folder is ready: only administrators and
; SYSTEM may change it. Made so when it is missing; one that is there must
; be a folder, no link, owned by Administrators or SYSTEM (under Wine, where
; every file is the calling user's and no owner can be set, the owner tells
; nothing), and gets those permissions again.
Function KorvelLogFolder
  Exch $0
  Push $1
  Push $2
  Push $3
  Push $4
  System::Call 'advapi32::ConvertStringSecurityDescriptorToSecurityDescriptorW(w "${KORVEL_LOG_FOLDER_SDDL}", i ${SDDL_REVISION_1}, *p .r1, p 0) i .r2'
  ${If} $2 = 0
    StrCpy $4 "its permissions could not be made"
    Goto done
  ${EndIf}
  System::Call '*(i 12, p r1, i 0) p .r2'
  System::Call 'kernel32::CreateDirectoryW(w r0, p r2) i .r3 ?e'
  Pop $4
  System::Free $2
  System::Call 'kernel32::LocalFree(p r1)'
  ${If} $3 <> 0
    StrCpy $4 ""
    Goto done
  ${EndIf}
  ${If} $4 <> ${ERROR_ALREADY_EXISTS}
    StrCpy $4 "it could not be made (error $4)"
    Goto done
  ${EndIf}
  System::Call 'kernel32::GetFileAttributesW(w r0) i .r1'
  IntOp $1 $1 & ${KORVEL_LOG_NOT_A_FILE}
  ${If} $1 <> ${FILE_ATTRIBUTE_DIRECTORY}
    StrCpy $4 "it is a link or no folder"
    Goto done
  ${EndIf}
  StrCpy $4 ""
  System::Call 'kernel32::GetModuleHandleW(w "ntdll.dll") p .r1'
  System::Call 'kernel32::GetProcAddress(p r1, m "wine_get_version") p .r1'
  ${If} $1 P= 0
    System::Call 'advapi32::GetNamedSecurityInfoW(w r0, i ${SE_FILE_OBJECT}, i ${OWNER_SECURITY_INFORMATION}, *p .r1, p 0, p 0, p 0, *p .r2) i .r3'
    ${If} $3 <> 0
      StrCpy $4 "its owner cannot be read (error $3)"
      Goto done
    ${EndIf}
    System::Call 'advapi32::IsWellKnownSid(p r1, i ${WinBuiltinAdministratorsSid}) i .r3'
    ${If} $3 = 0
      System::Call 'advapi32::IsWellKnownSid(p r1, i ${WinLocalSystemSid}) i .r3'
    ${EndIf}
    System::Call 'kernel32::LocalFree(p r2)'
    ${If} $3 = 0
      StrCpy $4 "it was made by someone else than an administrator"
      Goto done
    ${EndIf}
  ${EndIf}
  !insertmacro KorvelSecure $4 $0
done:
  StrCpy $0 $4
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

; Opens the log at $KorvelLogFile ("" for the default one) for the run, or
; says why there is none and goes on without.
Function KorvelLogOpen
  Push $0
  Push $1
  StrCpy $KorvelLogHandle 0
  StrCpy $0 ""
  UserInfo::GetAccountType
  Pop $1
  ${If} $1 != "Admin"
    ; Refused in a moment; nothing is made for it.
    StrCpy $KorvelLogFile ""
    Goto done
  ${EndIf}
  ${If} $KorvelLogFile == ""
    ; CSIDL_COMMON_APPDATA: the machine's, not the user's environment.
    System::Call 'shell32::SHGetFolderPathW(p 0, i ${CSIDL_COMMON_APPDATA}, p 0, i 0, w .r1) i .r0'
    ${If} $0 <> 0
      StrCpy $KorvelLogFile ""
      StrCpy $0 "there is no folder for it (error $0)"
      Goto done
    ${EndIf}
    !insertmacro KorvelLogFolder $0 "$1\KorvelGUI"
    StrCpy $KorvelLogFile "$1\KorvelGUI\${KORVEL_LOG_NAME}"
    ${If} $0 != ""
      StrCpy $0 "its folder $1\KorvelGUI is not for it: $0"
      Goto done
    ${EndIf}
  ${EndIf}
  !insertmacro KorvelLogRemoveOld $0
  ${If} $0 != ""
    Goto done
  ${EndIf}
  ; DELETE: a refused one is deleted through this handle. Read by others.
  !define /redef /math _KORVEL_LOG_ACCESS ${GENERIC_WRITE} | ${DELETE}
  System::Call 'kernel32::CreateFileW(w "$KorvelLogFile", i ${_KORVEL_LOG_ACCESS}, i ${FILE_SHARE_READ}, p 0, i ${CREATE_NEW}, i ${KORVEL_LOG_OPEN_FLAGS}, p 0) p .r1 ?e'
  !undef _KORVEL_LOG_ACCESS
  Pop $0
  ${If} $1 P= ${INVALID_HANDLE_VALUE}
    StrCpy $0 "it could not be made (error $0)"
    Goto done
  ${EndIf}
  !insertmacro KorvelLogCheckOpen $0 $1
  ${If} $0 != ""
    !insertmacro KorvelLogDeleteOpen $1
    System::Call 'kernel32::CloseHandle(p r1)'
    Goto done
  ${EndIf}
  StrCpy $KorvelLogHandle $1
  FileWrite $KorvelLogHandle "${KORVEL_LOG_MARK}$\r$\n"
done:
  ${If} $0 != ""
    !insertmacro KorvelLog "No log was written to $KorvelLogFile: $0. Setup goes on without one."
    !insertmacro KorvelBox $KorvelAnswer ${KORVEL_BOX_WARN} "No log was written to $KorvelLogFile: $0. Setup goes on without one." 1
    StrCpy $KorvelLogFile ""
  ${EndIf}
  Pop $1
  Pop $0
FunctionEnd
