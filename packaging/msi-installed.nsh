; The Windows Installer package (packaging/msi/) and this installer each
; keep their own record of one install folder, so neither installs over the
; other: this one refuses while the package is installed, found by the
; package's UpgradeCode, which every version of it shares.

; In .onInit: refuses, naming the package's version and product code.
!macro KorvelRefuseOverPackage
  Push $0
  StrCpy $R9 ""
  StrCpy $R8 ""
  System::Call 'msi::MsiEnumRelatedProductsW(w "{${KORVEL_MSI_UPGRADE_CODE}}", i 0, i 0, w .R8) i .r0'
  ${If} $0 = 0
    System::Call 'msi::MsiGetProductInfoW(w R8, w "VersionString", w .R9, *i ${NSIS_MAX_STRLEN}) i .r0'
    ${If} $0 <> 0
    ${OrIf} $R9 == ""
      StrCpy $R9 "(version unknown)"
    ${EndIf}
  ${EndIf}
  Pop $0
  ${If} $R9 != ""
    !insertmacro KorvelRefuse ${KORVEL_EXIT_REFUSED} "KorvelGUI $R9 is installed by its Windows Installer package (KorvelGUI-...-win32.msi), so Setup installed nothing. Remove it first (Add/Remove Programs, or msiexec /x $R8), then run Setup again."
  ${EndIf}
!macroend
