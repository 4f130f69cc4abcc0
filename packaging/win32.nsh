; The Win32 constants the scripts pass to the API and compare its answers
; with, under the SDK headers' names and with their values. NSIS's own
; headers (WinCore.nsh) define some of them too: /ifndef keeps theirs,
; which are the same numbers.
!ifndef KORVEL_WIN32_NSH
!define KORVEL_WIN32_NSH

; Access rights
!define /ifndef DELETE 0x00010000
!define /ifndef READ_CONTROL 0x00020000
!define /ifndef SYNCHRONIZE 0x00100000
!define /ifndef GENERIC_READ 0x80000000
!define /ifndef GENERIC_WRITE 0x40000000
!define /ifndef FILE_READ_ATTRIBUTES 0x0080
!define /ifndef PROCESS_QUERY_LIMITED_INFORMATION 0x1000
!define /ifndef SC_MANAGER_CONNECT 0x0001
!define /ifndef SERVICE_QUERY_STATUS 0x0004
!define /ifndef SERVICE_START 0x0010
!define /ifndef SERVICE_STOP 0x0020

; Services: a control, the states (SERVICE_STATUS.dwCurrentState) and an
; accepted control (dwControlsAccepted)
!define /ifndef SERVICE_CONTROL_STOP 1
!define /ifndef SERVICE_STOPPED 1
!define /ifndef SERVICE_STOP_PENDING 3
!define /ifndef SERVICE_RUNNING 4
!define /ifndef SERVICE_ACCEPT_STOP 1
; sizeof(SERVICE_STATUS)
!define KORVEL_SERVICE_STATUS_SIZE 28

; Files
!define /ifndef FILE_SHARE_READ 0x00000001
!define /ifndef FILE_SHARE_WRITE 0x00000002
!define /ifndef FILE_SHARE_DELETE 0x00000004
!define /ifndef CREATE_NEW 1
!define /ifndef OPEN_EXISTING 3
!define /ifndef FILE_ATTRIBUTE_DIRECTORY 0x00000010
!define /ifndef FILE_ATTRIBUTE_NORMAL 0x00000080
!define /ifndef FILE_ATTRIBUTE_REPARSE_POINT 0x00000400
!define /ifndef FILE_FLAG_OPEN_REPARSE_POINT 0x00200000
!define /ifndef FILE_FLAG_BACKUP_SEMANTICS 0x02000000
!define /ifndef INVALID_HANDLE_VALUE -1
; FILE_INFO_BY_HANDLE_CLASS
!define /ifndef FileDispositionInfo 4
; sizeof(BY_HANDLE_FILE_INFORMATION)
!define KORVEL_FILE_INFORMATION_SIZE 52
!define /ifndef LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
!define /ifndef CSIDL_COMMON_APPDATA 0x0023

; Security
!define /ifndef SDDL_REVISION_1 1
; SE_OBJECT_TYPE
!define /ifndef SE_FILE_OBJECT 1
!define /ifndef SE_KERNEL_OBJECT 6
!define /ifndef OWNER_SECURITY_INFORMATION 0x00000001
!define /ifndef DACL_SECURITY_INFORMATION 0x00000004
!define /ifndef PROTECTED_DACL_SECURITY_INFORMATION 0x80000000
; WELL_KNOWN_SID_TYPE
!define /ifndef WinLocalSystemSid 22
!define /ifndef WinBuiltinAdministratorsSid 26

; Errors
!define /ifndef ERROR_SUCCESS 0
!define /ifndef ERROR_ALREADY_EXISTS 183
!define /ifndef ERROR_SERVICE_DOES_NOT_EXIST 1060

; Message boxes (MessageBoxW's uType and its answers)
!define /ifndef MB_OK 0x00000000
!define /ifndef MB_OKCANCEL 0x00000001
!define /ifndef MB_ICONHAND 0x00000010
!define /ifndef MB_ICONEXCLAMATION 0x00000030
!define /ifndef MB_ICONINFORMATION 0x00000040
!define /ifndef MB_DEFBUTTON2 0x00000100
!define /ifndef MB_SYSTEMMODAL 0x00001000
!define /ifndef MB_SETFOREGROUND 0x00010000
!define /ifndef MB_TOPMOST 0x00040000
!define /ifndef IDOK 1

!endif
