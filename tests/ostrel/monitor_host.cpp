// A small host of ostrel.dll that the host tests start as a separate process,
// to see what happens to monitoring when a host exits or unloads the library.
// Modes:
//   exit-idle <ready>            Init, signal <ready>, return from main
//   exit-slow-start              Init with its threads' start held back, return from main; exit code 7
//                                when Init returned before they ran
//   exit-in-batch <ready>        Init; the callback signals <ready> and blocks; main returns
//   free-library <ready> <quit>  LoadLibrary, Init, FreeLibrary, signal <ready>, wait for <quit>
//   no-event                     LoadLibrary with CreateEventW failing; exit code 0 when refused cleanly
//   monitor <ready> <quit>       Init, signal <ready>, wait for <quit>, Deinit; exit code Init's or Deinit's
//   init-once                    Init, then Deinit; exit code Init's result
//   squat <ready> <quit> KIND N  make the first N names a monitor's claim may take, as KIND objects that
//                                SYSTEM and Administrators do not own (mutex, event: owner Users; bare: a
//                                mutex with default security; closed: a mutex owned by Users that nobody
//                                may open); signal <ready>, wait for <quit>
#include <windows.h>

#include <sddl.h>

#include <process.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#include "import_patch.h"
#include "unique_any.h"
#include "ostrel.h"

namespace {

typedef unsigned long(__stdcall* InitFn)(CheckListCallback);
typedef unsigned long(__stdcall* DeinitFn)();

HANDLE g_ready = nullptr;

HANDLE OpenNamed(const wchar_t* name)
{
    return ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, name);
}

void __stdcall AllowAll(_CHECK_LIST_ENTRY**, unsigned long) {}

void __stdcall BlockInBatch(_CHECK_LIST_ENTRY**, unsigned long)
{
    ::SetEvent(g_ready);
    ::Sleep(INFINITE);
}

HANDLE WINAPI FailingCreateEventW(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR)
{
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// Thread starts that take a while before the thread's own code runs, as on
// a loaded machine: the library's threads, started through the C runtime.
typedef uintptr_t(__cdecl* BeginThreadFn)(void*, unsigned, unsigned(__stdcall*)(void*), void*, unsigned, unsigned*);
BeginThreadFn g_beginThread = nullptr;
volatile LONG g_threadsMade = 0;
volatile LONG g_threadsRunning = 0;

struct HeldStart {
    unsigned(__stdcall* start)(void*);
    void* argument;
};

unsigned __stdcall StartLate(void* p)
{
    const HeldStart held = *static_cast<HeldStart*>(p);
    delete static_cast<HeldStart*>(p);
    ::Sleep(1500);
    ::InterlockedIncrement(&g_threadsRunning);
    return held.start(held.argument);
}

uintptr_t __cdecl SlowBeginThread(void* security, unsigned stack, unsigned(__stdcall* start)(void*), void* argument,
                                  unsigned flags, unsigned* id)
{
    HeldStart* held = new HeldStart{start, argument};
    const uintptr_t thread = g_beginThread(security, stack, &StartLate, held, flags, id);
    if (thread == 0) {
        delete held;
    } else {
        ::InterlockedIncrement(&g_threadsMade);
    }
    return thread;
}

InitFn LoadInit(HMODULE* module)
{
    *module = ::LoadLibraryW(L"ostrel.dll");
    return *module ? reinterpret_cast<InitFn>(reinterpret_cast<void*>(::GetProcAddress(*module, "Init"))) : nullptr;
}

DeinitFn LoadDeinit(HMODULE module)
{
    return reinterpret_cast<DeinitFn>(reinterpret_cast<void*>(::GetProcAddress(module, "Deinit")));
}

// The names a monitor's claim may take, in the library's order.
std::wstring ClaimName(unsigned index)
{
    std::wstring base = L"Global\\korvel-monitor";
    return index == 0 ? base : base + L"-" + std::to_wstring(index + 1);
}

int Squat(const wchar_t* kind, unsigned count, HANDLE quit)
{
    const bool event = std::wcscmp(kind, L"event") == 0;
    const wchar_t* sddl = std::wcscmp(kind, L"closed") == 0 ? L"O:BUD:" : L"O:BUD:(A;;GA;;;WD)";
    handles::UniqueLocal security;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, security.put(), nullptr)) {
        return 8;
    }
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), security.get(), FALSE};
    SECURITY_ATTRIBUTES* chosen = std::wcscmp(kind, L"bare") == 0 ? nullptr : &attributes;
    std::vector<handles::UniqueKernelHandle> made;
    for (unsigned i = 0; i < count; ++i) {
        const std::wstring name = ClaimName(i);
        HANDLE h = event ? ::CreateEventW(chosen, TRUE, FALSE, name.c_str())
                         : ::CreateMutexW(chosen, FALSE, name.c_str());
        const DWORD error = ::GetLastError();
        made.emplace_back(h);
        if (h == nullptr || error == ERROR_ALREADY_EXISTS) {
            return 9;
        }
    }
    ::SetEvent(g_ready);
    ::WaitForSingleObject(quit, 60000);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2) {
        return 2;
    }
    const wchar_t* mode = argv[1];
    if (argc >= 3) {
        g_ready = OpenNamed(argv[2]);
        if (g_ready == nullptr) {
            return 3;
        }
    }

    if (std::wcscmp(mode, L"no-event") == 0) {
        HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
        test_support::ExportPatch patch(kernel32, "CreateEventW", reinterpret_cast<const void*>(&FailingCreateEventW));
        HMODULE ostrel = ::LoadLibraryW(L"ostrel.dll");
        DWORD error = ::GetLastError();
        std::printf("module=%p error=%lu\n", static_cast<void*>(ostrel), error);
        return (ostrel == nullptr && error == ERROR_DLL_INIT_FAILED) ? 0 : 1;
    }

    if (std::wcscmp(mode, L"squat") == 0 && argc >= 6) {
        return Squat(argv[4], static_cast<unsigned>(std::wcstoul(argv[5], nullptr, 10)), OpenNamed(argv[3]));
    }

    HMODULE ostrel = nullptr;
    InitFn init = LoadInit(&ostrel);
    if (init == nullptr) {
        return 4;
    }
    if (std::wcscmp(mode, L"exit-idle") == 0) {
        if (init(&AllowAll) != 0) {
            return 5;
        }
        ::SetEvent(g_ready);
        return 0;
    }
    if (std::wcscmp(mode, L"exit-slow-start") == 0) {
        test_support::ImportPatch patch(ostrel, "msvcrt.dll", "_beginthreadex",
                                        reinterpret_cast<const void*>(&SlowBeginThread));
        g_beginThread = patch.Original<BeginThreadFn>();
        if (init(&AllowAll) != 0) {
            return 5;
        }
        // The service poll's and the worker's.
        return g_threadsMade == 2 && g_threadsRunning == 2 ? 0 : 7;
    }
    if (std::wcscmp(mode, L"exit-in-batch") == 0) {
        if (init(&BlockInBatch) != 0) {
            return 5;
        }
        // The callback signals once the batch is under way; then the host ends.
        ::WaitForSingleObject(g_ready, 20000);
        return 0;
    }
    if (std::wcscmp(mode, L"monitor") == 0 && argc >= 4) {
        HANDLE quit = OpenNamed(argv[3]);
        unsigned long result = init(&AllowAll);
        ::SetEvent(g_ready);
        if (result != 0) {
            return static_cast<int>(result);
        }
        ::WaitForSingleObject(quit, 20000);
        return static_cast<int>(LoadDeinit(ostrel)());
    }
    if (std::wcscmp(mode, L"init-once") == 0) {
        unsigned long result = init(&AllowAll);
        LoadDeinit(ostrel)();
        return static_cast<int>(result);
    }
    if (std::wcscmp(mode, L"free-library") == 0 && argc >= 4) {
        HANDLE quit = OpenNamed(argv[3]);
        if (init(&AllowAll) != 0) {
            return 5;
        }
        if (!::FreeLibrary(ostrel)) {
            return 6;
        }
        // The running worker keeps the library loaded.
        bool stillLoaded = ::GetModuleHandleW(L"ostrel.dll") != nullptr;
        ::SetEvent(g_ready);
        ::WaitForSingleObject(quit, 20000);
        return stillLoaded ? 0 : 7;
    }
    return 2;
}
