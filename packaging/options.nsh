; Command-line options of the installer, for silent installs:
;   /TRYOUT      installs the try-out component too (unticked by default)
;   /DOWNGRADE   lets it replace a newer installed version
;   /LOG=<file>  where its log goes (else KorvelGUI-setup.log in the
;                machine's ProgramData\KorvelGUI); a file there is replaced
;                only when it is an earlier log of this setup (log.nsh)
!include "log-open.nsh"

Var KorvelDowngrade

Function KorvelOptions
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/TRYOUT" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${tryout}
  ${EndIf}
  StrCpy $KorvelDowngrade 0
  ClearErrors
  ${GetOptions} $0 "/DOWNGRADE" $1
  ${IfNot} ${Errors}
    StrCpy $KorvelDowngrade 1
  ${EndIf}
  StrCpy $KorvelLogFile ""
  ClearErrors
  ${GetOptions} $0 "/LOG=" $1
  ${IfNot} ${Errors}
  ${AndIf} $1 != ""
    StrCpy $KorvelLogFile $1
  ${EndIf}
  Call KorvelLogOpen
FunctionEnd
