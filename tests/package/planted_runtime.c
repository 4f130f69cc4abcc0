/* A DLL under a runtime DLL's name, planted where a program must never look
   for its runtime (the current folder, a PATH folder): loaded, it leaves a
   marker file in the temporary folder. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH + 32];
        DWORD n = GetTempPathW(MAX_PATH, path);
        if (n > 0 && n < MAX_PATH) {
            lstrcatW(path, L"korvel-planted-" PLANTED_NAME L".txt");
            HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
            if (file != INVALID_HANDLE_VALUE)
                CloseHandle(file);
        }
    }
    return TRUE;
}
