; A shortcut that starts the console elevated. The console runs "asInvoker",
; so an administrator who starts it from a plain shortcut gets a filtered
; token and every button fails. The shell link's "run as administrator"
; flag, SLDF_RUNAS_USER (0x2000 of the LinkFlags at offset 0x14 of its
; header), makes the shell ask for elevation. CreateShortCut cannot set it,
; so it is set in the file the shell wrote, once its header is checked.

; Pushed a shell link's path: pops 1 once it is marked, 0 when the file is
; no shell link or cannot be changed, and then it is left as it is.
Function KorvelRunAsAdministrator
  Exch $0
  Push $1
  Push $2
  Push $3
  ClearErrors
  ; Opening for change would make a missing file.
  ${IfNot} ${FileExists} "$0"
    SetErrors
  ${Else}
    FileOpen $1 "$0" a
  ${EndIf}
  ${IfNot} ${Errors}
    ; HeaderSize 0x4C and the shell link's class id.
    FileSeek $1 0 SET
    StrCpy $3 ""
    ${For} $2 1 20
      FileReadByte $1 $0
      IntFmt $0 "%02X" $0
      StrCpy $3 "$3$0"
    ${Next}
    ${If} ${Errors}
    ${OrIf} $3 != "4C0000000114020000000000C000000000000046"
      FileClose $1
      SetErrors
    ${Else}
      FileSeek $1 0x15 SET
      FileReadByte $1 $2
      IntOp $2 $2 | 0x20
      FileSeek $1 0x15 SET
      FileWriteByte $1 $2
      FileClose $1
    ${EndIf}
  ${EndIf}
  ${If} ${Errors}
    StrCpy $0 0
  ${Else}
    StrCpy $0 1
  ${EndIf}
  Pop $3
  Pop $2
  Pop $1
  Exch $0
FunctionEnd

!macro KorvelRunAsAdministrator MARKED LINK
  Push "${LINK}"
  Call KorvelRunAsAdministrator
  Pop ${MARKED}
!macroend

; Makes the shortcut LINK to TARGET, run as administrator. When the flag
; cannot be set the install goes on, and says how to start the console.
; In a section; $R4 is its own.
!macro KorvelAdminShortCut LINK TARGET
  CreateShortCut "${LINK}" "${TARGET}"
  !insertmacro KorvelRunAsAdministrator $R4 "${LINK}"
  ${If} $R4 <> 1
    DetailPrint "Could not mark ${LINK} to run as administrator"
    MessageBox MB_OK|MB_ICONEXCLAMATION "The shortcut ${LINK} does not start KorvelGUI as an administrator. Start it with right-click, Run as administrator." /SD IDOK
  ${EndIf}
!macroend
