; The install's files as the installer and the uninstaller check and remove
; them, for the lists of files.nsh (KorvelFiles_<component> ACTION).

Var KorvelBusy
Var KorvelLeft
Var KorvelKept

; A file in use (a program of it running, say) could not be replaced or
; removed. While a console of the install runs, the files it loads itself
; (the programs and DLLs of the product) are left to the check that follows
; its close.
!macro KorvelCheckFree KIND FOLDER NAME SOURCE
  !if "${FOLDER}" == ""
    StrCpy $R9 "$INSTDIR\${NAME}"
  !else
    StrCpy $R9 "$INSTDIR\${FOLDER}\${NAME}"
  !endif
  StrCpy $R8 "${NAME}" "" -4
  ${If} ${FileExists} "$R9"
  ${AndIfNot} $KorvelCheckLoaded$R8 == "0.exe"
  ${AndIfNot} $KorvelCheckLoaded$R8 == "0.dll"
    ; A virus scanner or the search indexer holds a file for a moment: it
    ; is in use only when it stays so for KORVEL_BUSY_TRIES tries.
    StrCpy $R7 0
    ${Do}
      ; GENERIC_WRITE | DELETE, shared with nobody, OPEN_EXISTING
      System::Call 'kernel32::CreateFileW(w R9, i 0x40010000, i 0, p 0, i 3, i 0, p 0) p .R8'
      ${If} $R8 <> -1
        System::Call 'kernel32::CloseHandle(p R8)'
        ${Break}
      ${EndIf}
      IntOp $R7 $R7 + 1
      ${If} $R7 >= ${KORVEL_BUSY_TRIES}
        StrCpy $KorvelBusy "$KorvelBusy$\n    $R9"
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

Var KorvelCheckLoaded

; $KorvelBusy out: the files in use, one a line; "" when none is.
!macro KorvelFilesInUse UN
Function ${UN}KorvelFilesInUse
  Push $R7
  Push $R8
  Push $R9
  StrCpy $KorvelBusy ""
  ${If} $KorvelClosed = 1
  ${OrIf} $KorvelConsoles = 0
    StrCpy $KorvelCheckLoaded 1
  ${Else}
    StrCpy $KorvelCheckLoaded 0
  ${EndIf}
  !insertmacro KorvelFiles_product KorvelCheckFree
  StrCpy $KorvelCheckLoaded 1
  !insertmacro KorvelFiles_tryout KorvelCheckFree
  Pop $R9
  Pop $R8
  Pop $R7
FunctionEnd
!macroend

; A driver file only while it is still the one the installer wrote.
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
        !ifdef __UNINSTALL__
          Call un.KorvelFileSum
        !else
          Call KorvelFileSum
        !endif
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
