; The try-out's new driver over the kernel's copy, through the one checked
; copy that Install and korvelctl install make: the file and every folder
; above it only administrators may change, on a local fixed drive, with no
; junction, symbolic link or mount point on the way; nothing half-written.
; Only called with the try-out installed, so its korvelctl is there.
; korvelctl's own words go into the note when it refuses.
Function KorvelCopyDriver
  Push $0
  Push $1
  Push $2
  nsExec::ExecToStack '"$INSTDIR\korvelctl.exe" copy-driver ${KORVEL_SERVICE} "$INSTDIR\$KorvelArch\korvel.sys"'
  Pop $0
  Pop $1
  ${If} $0 != 0
    ; Its last line break off.
    ${Do}
      StrCpy $2 $1 1 -1
      ${If} $2 == "$\n"
      ${OrIf} $2 == "$\r"
        StrCpy $1 $1 -1
      ${Else}
        ${Break}
      ${EndIf}
    ${Loop}
    ${If} $1 == ""
      StrCpy $1 "korvelctl ended with $0"
    ${EndIf}
    !insertmacro KorvelNote "The driver of the driver service ${KORVEL_SERVICE} could not be replaced ($1); it is still the earlier version's."
    StrCpy $KorvelExit ${KORVEL_EXIT_SERVICE_CHANGED}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
