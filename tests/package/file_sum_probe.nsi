; The installer's own sum of a driver file (driver-file.nsh), for a test:
; KORVEL_SUM_FILE names the file, KORVEL_SUM_OUT where "<size>:<CRC-32>", or
; nothing when the file cannot be read whole, is written.
Unicode true
!include LogicLib.nsh
!addincludedir "${KORVEL_PACKAGING}"
!include "driver-file.nsh"

Name "file sum probe"
OutFile "${KORVEL_OUT}"
RequestExecutionLevel user
SilentInstall silent

!insertmacro KorvelFileSumFunction ""

Section
  ReadEnvStr $R9 KORVEL_SUM_FILE
  ReadEnvStr $0 KORVEL_SUM_OUT
  Push $R9
  Call KorvelFileSum
  Pop $R8
  FileOpen $1 $0 w
  FileWrite $1 "$R8"
  FileClose $1
SectionEnd
