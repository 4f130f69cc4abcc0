/* Resource ids of the console. Shared by the C++ sources and the resource scripts. */
#ifndef KORVELGUI_RESOURCE_H
#define KORVELGUI_RESOURCE_H

/* Grey-list dialog */
#define IDD_GREYLIST 1008
#define IDC_PROCESS_LIST 1007
#define IDC_SECONDS_LEFT 1009
#define IDC_UNCHECK_ALL 1025

/* Main window, About box, application */
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_KORVELGUI_DIALOG 102
#define IDR_MAINFRAME 128
#define IDM_ABOUTBOX 0x0010
#define IDC_INSTALL 1000
#define IDC_START 1001
#define IDC_STOP 1002
#define IDC_UNINSTALL 1003
#define IDC_MONITOR_START 1004
#define IDC_MONITOR_STOP 1005
#define IDC_STATUS 1006

#endif
