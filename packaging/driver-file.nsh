; Driver files (*.sys) of the try-out: the installer never overwrites one it
; finds, and the uninstaller removes only one that is still the file it wrote.
; What it wrote is known by its size and CRC-32, kept in the Add/Remove
; Programs key under Drivers, one value per file.

!include "win32.nsh"

!macro KorvelFileSumFunction UN
; Pushed a file: pops "<size>:<CRC-32>" of its contents, "" when it cannot
; be read.
Function ${UN}KorvelFileSum
  Exch $5
  Push $0
  Push $1
  Push $2
  Push $3
  Push $4
  StrCpy $4 ""
  System::Call 'kernel32::CreateFileW(w r5, i ${GENERIC_READ}, i ${FILE_SHARE_READ}, p 0, i ${OPEN_EXISTING}, i 0, p 0) p .r0'
  ${If} $0 <> ${INVALID_HANDLE_VALUE}
    System::Call 'kernel32::GetFileSize(p r0, p 0) i .r1'
    ${If} $1 > 0
      System::Alloc $1
      Pop $2
      System::Call 'kernel32::ReadFile(p r0, p r2, i r1, *i .r3, p 0) i .r5'
      ${If} $5 <> 0
      ${AndIf} $3 = $1
        System::Call 'ntdll::RtlComputeCrc32(i 0, p r2, i r1) i .r3'
        IntFmt $3 "%08X" $3
        StrCpy $4 "$1:$3"
      ${EndIf}
      System::Free $2
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
  ${EndIf}
  StrCpy $5 $4
  Pop $4
  Pop $3
  Pop $2
  Pop $1
  Pop $0
  Exch $5
FunctionEnd
!macroend

!macro KorvelFileSum SUM FILE
  Push "${FILE}"
  !insertmacro KorvelCall KorvelFileSum
  Pop ${SUM}
!macroend
