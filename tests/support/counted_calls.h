// The monitor's calls that reach the device, counted at a module's imports:
// requests sent (DeviceIoControl), opens tried (CreateFileW) and looks at a
// handle (GetFileType), with the time spent inside the opens and the looks.
// One instance at a time: the fakes are plain functions.
#pragma once

#include <windows.h>

#include "import_patch.h"

namespace test_support {

class CountedCalls {
public:
    explicit CountedCalls(HMODULE module);
    CountedCalls(const CountedCalls&) = delete;
    CountedCalls& operator=(const CountedCalls&) = delete;

    // Starts every count and time again from 0.
    static void Reset();
    static unsigned Ioctls();
    static unsigned Opens();
    static unsigned Looks();
    static double OpenMs();
    static double LookMs();

private:
    ImportPatch m_ioctl;
    ImportPatch m_open;
    ImportPatch m_look;
};

}  // namespace test_support
