// The Wine prefix a test program runs in, as the test runner made it
// (KORVEL_PREFIX_ARCH from wine-test.sh): what expectations about the system
// rest on, independently of how the product looks at the system.
#pragma once

#include <string>

namespace test_support {

enum class Prefix { Win32, Win64 };
// Throws std::runtime_error when the program was not started by wine-test.sh.
Prefix ThisPrefix();
// The folder of the driver for the prefix's kernel: "i386" or "amd64".
std::wstring DriverFolder();

}  // namespace test_support
