; The install's files as the installer and the uninstaller check and remove
; them, for the lists of files.nsh (KorvelFiles_<component> ACTION).

Var KorvelLeft
Var KorvelKept

; A file in use (a program of it running, say) could not be replaced or
; removed. While a console of the install runs, the files it loads itself
; (the programs and DLLs of the product) are left to the check that follows
; its close. Expanded in KorvelFilesInUse, whose registers it uses: $R5 is
; 0 while those files are left, $R6 the list of files in use.
!macro KorvelCheckFree KIND FOLDER NAME SOURCE
  !if "${FOLDER}" == ""
    StrCpy $R9 "$INSTDIR\${NAME}"
  !else
    StrCpy $R9 "$INSTDIR\${FOLDER}\${NAME}"
  !endif
  StrCpy $R8 "${NAME}" "" -4
  ${If} ${FileExists} "$R9"
  ${AndIfNot} $R5$R8 == "0.exe"
  ${AndIfNot} $R5$R8 == "0.dll"
    ; A virus scanner or the search indexer holds a file for a moment: it
    ; is in use only when it stays so for KORVEL_BUSY_TRIES tries.
    StrCpy $R7 0
    ${Do}
      ; Shared with nobody.
      !define /redef /math _KORVEL_FREE_ACCESS ${GENERIC_WRITE} | ${DELETE}
      System::Call 'kernel32::CreateFileW(w R9, i ${_KORVEL_FREE_ACCESS}, i 0, p 0, i ${OPEN_EXISTING}, i 0, p 0) p .R8'
      !undef _KORVEL_FREE_ACCESS
      ${If} $R8 <> ${INVALID_HANDLE_VALUE}
        System::Call 'kernel32::CloseHandle(p R8)'
        ${Break}
      ${EndIf}
      IntOp $R7 $R7 + 1
      ${If} $R7 >= ${KORVEL_BUSY_TRIES}
        StrCpy $R6 "$R6$\n    $R9"
        ${Break}
      ${EndIf}
      ${If} $R7 = 1
        !insertmacro KorvelLog "In use, trying again: $R9"
      ${EndIf}
      Sleep ${KORVEL_BUSY_PAUSE}
    ${Loop}
  ${EndIf}
!macroend

; Some 2 s in all for a file that stays in use.
!define KORVEL_BUSY_TRIES 9
!define KORVEL_BUSY_PAUSE 250

; Pops the files in use, each on a line of its own after a line break; ""
; when none is.
!macro KorvelFilesInUseFunction UN
Function ${UN}KorvelFilesInUse
  Push $R5
  Push $R6
  Push $R7
  Push $R8
  Push $R9
  StrCpy $R6 ""
  ${If} $KorvelClosed = 1
  ${OrIf} $KorvelConsoles = 0
    StrCpy $R5 1
  ${Else}
    StrCpy $R5 0
  ${EndIf}
  !insertmacro KorvelFiles_product KorvelCheckFree
  StrCpy $R5 1
  !insertmacro KorvelFiles_tryout KorvelCheckFree
  StrCpy $R5 $R6
  Pop $R9
  Pop $R8
  Pop $R7
  Pop $R6
  Exch $R5
FunctionEnd
!macroend

!macro KorvelFilesInUse BUSY
  !insertmacro KorvelCall KorvelFilesInUse
  Pop ${BUSY}
!macroend

; A driver file only while it is still the one the installer wrote. In a
; section; $R6 to $R9 are its own.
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
        !insertmacro KorvelFileSum $R8 "$R9"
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
      !if ${KIND} == driver
      ${Else}
        DeleteRegValue HKLM "${ARP}\Drivers" "${FOLDER}\${NAME}"
      !endif
      ${EndIf}
    ${EndIf}
  ${EndIf}
!macroend

!macro KorvelRemoveFolder FOLDER
  RMDir "$INSTDIR\${FOLDER}"
!macroend
