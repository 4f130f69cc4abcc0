; The installer's (and its uninstaller's) version resource: every shipped
; file carries the package version.
VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "KorvelGUI"
VIAddVersionKey /LANG=1033 "FileDescription" "KorvelGUI installer"
VIAddVersionKey /LANG=1033 "CompanyName" "Korvel"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (c) 2026 Korvel, MIT License"
