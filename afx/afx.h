// The application framework of the console, on plain Win32.
#pragma once

#include "afx_object.h"
#include "afx_string.h"
#include "afx_msgmap.h"
#include "afx_gdi.h"
#include "afx_wnd.h"
#include "afx_dialog.h"
#include "afx_listctrl.h"
#include "afx_app.h"
