; Command-line options of the installer, for silent installs:
;   /TRYOUT  installs the try-out component too (unticked by default)
Function KorvelOptions
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/TRYOUT" $1
  ${IfNot} ${Errors}
    !insertmacro SelectSection ${tryout}
  ${EndIf}
FunctionEnd
