/* Resource ids of the console. Shared by the C++ sources and the resource scripts. */
#ifndef KORVELGUI_RESOURCE_H
#define KORVELGUI_RESOURCE_H

/* Grey-list dialog */
#define IDD_GREYLIST 1008
#define IDC_PROCESS_LIST 1007
#define IDC_SECONDS_LEFT 1009
#define IDC_UNCHECK_ALL 1025

#endif
